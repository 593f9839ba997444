/* process_ratio: how much longer one whole process takes than others, from fork to reaping.
 *   process_ratio ROUNDS PROGRAM_A [ARG...] -- PROGRAM_B [ARG...] [-- PROGRAM_C [ARG...]]...
 * Runs the programs in turn (A B C A B C ...), ROUNDS rounds after a few unrecorded ones, each
 * with this process's environment and its standard streams on /dev/null; prints one line,
 *   A_MEDIAN_SECONDS B_MEDIAN_SECONDS MEDIAN_OF_A/B_RATIOS [C_MEDIAN_SECONDS MEDIAN_OF_A/C...]
 * and exits 1 when a program fails to run or exits other than 0. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { WARM_UP_ROUNDS = 5, MAX_PROGRAMS = 8 };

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

/* Cuts argv at each "--" into the programs' argument lists; their number, 0 when one is empty. */
static int SplitPrograms(int argc, char* argv[], char** programs[]) {
    int count = 0;
    int start = 2;
    for (int i = 2; i <= argc; ++i) {
        if (i < argc && strcmp(argv[i], "--") != 0) {
            continue;
        }
        if (i == start || count == MAX_PROGRAMS) {
            return 0;
        }
        programs[count++] = argv + start;
        if (i < argc) {
            argv[i] = NULL;
        }
        start = i + 1;
    }
    return count;
}

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 0;
    char** programs[MAX_PROGRAMS];
    const int count = rounds < 1 ? 0 : SplitPrograms(argc, argv, programs);
    if (count < 2) {
        fprintf(stderr, "usage: process_ratio ROUNDS PROGRAM_A [ARG...] -- PROGRAM_B [ARG...] "
                        "[-- PROGRAM_C [ARG...]]...\n");
        return 2;
    }
    double* seconds[MAX_PROGRAMS];
    double* ratios[MAX_PROGRAMS];
    for (int p = 0; p < count; ++p) {
        seconds[p] = malloc(sizeof(double) * (size_t)rounds);
        ratios[p] = malloc(sizeof(double) * (size_t)rounds);
        if (seconds[p] == NULL || ratios[p] == NULL) {
            fprintf(stderr, "process_ratio: out of memory\n");
            return 1;
        }
    }
    for (int round = -WARM_UP_ROUNDS; round < rounds; ++round) {
        double run[MAX_PROGRAMS];
        for (int p = 0; p < count; ++p) {
            run[p] = TimeOneRun(programs[p]);
            if (run[p] < 0) {
                fprintf(stderr, "process_ratio: %s failed\n", programs[p][0]);
                return 1;
            }
        }
        if (round >= 0) {
            for (int p = 0; p < count; ++p) {
                seconds[p][round] = run[p];
                ratios[p][round] = run[0] / run[p];
            }
        }
    }
    printf("%.9f", Median(seconds[0], rounds));
    for (int p = 1; p < count; ++p) {
        printf(" %.9f %.4f", Median(seconds[p], rounds), Median(ratios[p], rounds));
    }
    printf("\n");
    for (int p = 0; p < count; ++p) {
        free(seconds[p]);
        free(ratios[p]);
    }
    return 0;
}
