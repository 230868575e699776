# Bar chart of the benchmark ratios (ours / theirs); 1.0 is parity, a mark
# is the goal of the ratio where it has one.
#   gnuplot -e "datafile='ratios.dat'; outfile='ratios.png'" bench/ratios.gp
set terminal pngcairo size 1000,560 font ",10" noenhanced
set output outfile
set title "Quillon against GNU tar, bsdtar, cpio and makeself: time ratio, ours / theirs (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.75 border -1
set boxwidth 0.8
set yrange [0:*]
# Room above the tallest bar or goal, so that a goal of 1.0 stays in sight.
set offsets 0, 0, 0.15, 0
set ylabel "ratio"
set grid ytics
set xtics rotate by -25 scale 0
set key outside top center horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lc rgb "#555555"
plot datafile using 2:xtic(1) title "ratio" lc rgb "#4a7ab7", \
     '' using 0:($3 > 0 ? $3 : 1/0) with points pt 9 ps 2 lc rgb "#c0392b" title "goal (at most)", \
     '' using 0:2:(sprintf("%.2f", $2)) with labels offset 0,0.8 notitle
