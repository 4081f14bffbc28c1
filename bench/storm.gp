# Login storms for koru3srv: called by run.sh with data and out set.
# Columns of data: logins in flight, users, seconds until every announcement was read.
set terminal pngcairo size 960,600 font "sans,10"
set output out
set title "koru3srv: login storm, time until every login is answered and announced to all"
set xlabel "users logging in (each announced to all already there)"
set ylabel "seconds"
set grid
set key top left
set xrange [0:*]
set yrange [0:*]
plot data using ($1 == 8 ? $2 : 1/0):3 with linespoints pt 7 title "8 in flight", \
     data using ($1 == 512 ? $2 : 1/0):3 with linespoints pt 5 title "512 in flight"
