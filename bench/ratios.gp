# Bar chart of the benchmark ratios (ours / theirs), one bar on all cores
# and one on the restricted CPU set; 1.0 is parity, a mark is the goal of
# the ratio where it has one.
#   gnuplot -e "datafile='ratios.dat'; outfile='ratios.png'; few='2'" bench/ratios.gp
set terminal pngcairo size 1400,640 font ",10" noenhanced
set output outfile
set title "Quillon against GNU tar, bsdtar, cpio and makeself: time ratio, ours / theirs (lower is better)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.75 border -1
set boxwidth 0.9
set yrange [0:*]
# Room above the tallest bar or goal, so that a goal of 1.0 stays in sight.
set offsets 0, 0, 0.15, 0
set ylabel "ratio"
set grid ytics
set xtics rotate by -30 scale 0
set bmargin 12
set key outside top center horizontal
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2 lc rgb "#555555"
# With two bars per cluster and a gap of one bar, the bars of cluster i sit
# at i - 1/6 and i + 1/6.
plot datafile using ($2 > 0 ? $2 : 1/0):xtic(1) title "all cores" lc rgb "#4a7ab7", \
     '' using ($4 > 0 ? $4 : 1/0) title sprintf("%s cores (taskset)", few) lc rgb "#8fb34a", \
     '' using ($0 - 1.0/6):($3 > 0 ? $3 : 1/0) with points pt 9 ps 1.8 lc rgb "#c0392b" title "goal (at most)", \
     '' using ($0 + 1.0/6):($5 > 0 ? $5 : 1/0) with points pt 9 ps 1.8 lc rgb "#c0392b" notitle, \
     '' using ($0 - 1.0/6):2:(sprintf("%.2f", $2)) with labels offset 0,0.7 font ",8" notitle, \
     '' using ($0 + 1.0/6):4:(sprintf("%.2f", $4)) with labels offset 0,0.7 font ",8" notitle
