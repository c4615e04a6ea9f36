# One phangorn measurement: file on disk to full distance object in memory, per metric.
#   Rscript phangorn_peer.R FILE REPEATS METRICS [DUMP_PREFIX]
# METRICS is a comma list of rf, wrf, kf. Prints "metric wall cpu" (seconds; cpu is user +
# system) once per repeat; with
# DUMP_PREFIX, writes each metric's full matrix as little-endian float64 to PREFIX_<metric>.bin.
suppressPackageStartupMessages({
    library(ape)
    library(phangorn)
})
args <- commandArgs(trailingOnly = TRUE)
path <- args[1]
repeats <- as.integer(args[2])
metrics <- strsplit(args[3], ",")[[1]]
prefix <- if (length(args) >= 4) args[4] else NA
funs <- list(rf = RF.dist, wrf = wRF.dist, kf = KF.dist)
for (metric in metrics) {
    f <- funs[[metric]]
    for (r in seq_len(repeats)) {
        gc()
        t0 <- proc.time()
        trees <- read.nexus(path)
        d <- f(trees)
        t1 <- proc.time() - t0
        cat(metric, sprintf("%.6f", t1[["elapsed"]]),
            sprintf("%.6f", t1[["user.self"]] + t1[["sys.self"]]), "\n")
    }
    if (!is.na(prefix)) {
        con <- file(paste0(prefix, "_", metric, ".bin"), "wb")
        writeBin(as.vector(as.matrix(d)), con, size = 8, endian = "little")
        close(con)
    }
}
