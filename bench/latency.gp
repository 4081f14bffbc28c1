# Latency against load for koru3srv: called by run.sh with sweep, closed and out set.
set terminal pngcairo size 960,600 font "sans,10"
set output out
set title "koru3srv: room text latency against load (room of 50)"
set xlabel "deliveries per second (millions)"
set ylabel "latency (microseconds)"
set logscale y
set grid
set key top left
set offsets graph 0.05, graph 0.05, 0, 0
plot sweep using 1:2 with linespoints pt 7 title "open loop p50", \
     sweep using 1:3 with linespoints pt 5 title "open loop p99", \
     closed using 1:2 with points pt 9 ps 1.5 title "closed loop p50", \
     closed using 1:3 with points pt 11 ps 1.5 title "closed loop p99"
