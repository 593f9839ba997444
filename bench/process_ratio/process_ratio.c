/* process_ratio: how much longer one whole process takes than another, from fork to reaping.
 *   process_ratio ROUNDS PROGRAM_A [ARG...] -- PROGRAM_B [ARG...]
 * Runs A and B in turn (A B A B ...), ROUNDS pairs after a few unrecorded ones, each with this
 * process's environment and its standard streams on /dev/null; prints one line,
 *   A_MEDIAN_SECONDS B_MEDIAN_SECONDS MEDIAN_OF_PAIR_RATIOS
 * and exits 1 when either program fails to run or exits other than 0. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { WARM_UP_ROUNDS = 5 };

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

/* Seconds from the fork to the reaping; a negative figure when the program failed. */
static double TimeOneRun(char* const argv[]) {
    const double started = Now();
    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    const double seconds = Now() - started;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

static int CompareDoubles(const void* a, const void* b) {
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

static double Median(double* samples, int count) {
    qsort(samples, (size_t)count, sizeof *samples, CompareDoubles);
    return count % 2 == 1 ? samples[count / 2]
                          : (samples[count / 2 - 1] + samples[count / 2]) / 2;
}

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 0;
    int split = 2;
    while (split < argc && strcmp(argv[split], "--") != 0) {
        ++split;
    }
    if (rounds < 1 || split == 2 || split >= argc - 1) {
        fprintf(stderr, "usage: process_ratio ROUNDS PROGRAM_A [ARG...] -- PROGRAM_B [ARG...]\n");
        return 2;
    }
    argv[split] = NULL;
    char* const* a = argv + 2;
    char* const* b = argv + split + 1;
    double* aSeconds = malloc(sizeof(double) * (size_t)rounds);
    double* bSeconds = malloc(sizeof(double) * (size_t)rounds);
    double* ratios = malloc(sizeof(double) * (size_t)rounds);
    if (aSeconds == NULL || bSeconds == NULL || ratios == NULL) {
        fprintf(stderr, "process_ratio: out of memory\n");
        return 1;
    }
    for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
        const double aRun = TimeOneRun(a);
        const double bRun = TimeOneRun(b);
        if (aRun < 0 || bRun < 0) {
            fprintf(stderr, "process_ratio: %s failed\n", aRun < 0 ? a[0] : b[0]);
            return 1;
        }
        if (round >= 0) {
            aSeconds[round] = aRun;
            bSeconds[round] = bRun;
            ratios[round] = aRun / bRun;
        }
    }
    const double ratio = Median(ratios, rounds);
    printf("%.9f %.9f %.4f\n", Median(aSeconds, rounds), Median(bSeconds, rounds), ratio);
    free(aSeconds);
    free(bSeconds);
    free(ratios);
    return 0;
}
