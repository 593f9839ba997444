# Throughput against file size, the module against openssl and md5sum by hand
# (bench/run sets datafile and outfile).
set terminal pngcairo size 900,540 font ",11"
set output outfile
set title "MD5 throughput, page-cached file"
set logscale xy
set xlabel "file size"
set ylabel "throughput (MiB/s, log scale)"
set xtics ("1 B" 1, "1 KiB" 1024, "1 MiB" 1048576, "64 MiB" 67108864, "1 GiB" 1073741824)
set format y "%g"
set grid
set key bottom right
plot datafile using 1:2 with linespoints lw 2 pt 7 title "module: start, then status until finished", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "openssl md5 FILE", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "md5sum FILE"
