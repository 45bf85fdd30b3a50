# Runs the testthat tests of one folder; fails (non-zero exit) on any failure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: run_r_tests.R <test folder>")
suppressPackageStartupMessages(library(testthat))
res <- testthat::test_dir(args[1], reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = TRUE, stop_on_warning = FALSE)
df <- as.data.frame(res)
cat(sprintf("%d passed, %d failed, %d skipped\n", sum(df$passed), sum(df$failed), sum(df$skipped)))
if (sum(df$failed) > 0 || any(df$error)) quit(status = 1)
