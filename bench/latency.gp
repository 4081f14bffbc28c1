# Latency against load for koru3srv: called by run.sh with sweep, closed and out set.
set terminal pngcairo size 960,600 font "sans,10"
set output out
set title "koru3srv: room text latency against load (room of 50, open loop)"
set xlabel "deliveries per second (millions)"
set ylabel "latency (microseconds)"
set logscale y
set grid
set key top left
plot sweep using 1:2 with linespoints pt 7 title "p50", \
     sweep using 1:3 with linespoints pt 5 title "p99", \
     closed using 1:3:4 with labels point pt 9 offset 1,0.5 left notitle
