# Latency against load for koru3srv: called by run.sh with sweep, closed and out set.
# Each point is the median of the rounds; the bars reach from the lowest to the
# highest round.
set terminal pngcairo size 960,600 font "sans,10"
set output out
set title "koru3srv: room text latency against load (room of 50; median of rounds, bars: lowest to highest)"
set xlabel "deliveries per second (millions)"
set ylabel "latency (microseconds)"
set logscale y
set grid
set key below horizontal
set offsets graph 0.05, graph 0.05, 0, 0
set xrange [0:*]
set bars 2
plot sweep using 1:2:3:4 with yerrorlines pt 7 title "open loop p50", \
     sweep using 1:5:6:7 with yerrorlines pt 5 title "open loop p99", \
     closed using 1:2:3:4 with yerrorbars pt 9 ps 1.5 title "closed loop p50", \
     closed using 1:5:6:7 with yerrorbars pt 11 ps 1.5 title "closed loop p99"
