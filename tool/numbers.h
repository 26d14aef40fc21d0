// The two number grammars of the command line, shared by every option
// that takes a number.
#ifndef MCGRAB_NUMBERS_H
#define MCGRAB_NUMBERS_H

#include <cstdint>

// A size: decimal digits with at most one suffix k/K, m/M or g/G (powers of
// 1024: 100M is 104857600), no sign, blank, fraction or other letter; its
// value after scaling from min to max.  Returns 0 with *bytes set, or -1
// (*bytes untouched).
int parse_size(const char *text, uint64_t min, uint64_t max, uint64_t *bytes);

// A plain number: decimal digits only, from min to max (min >= 0).  Returns
// 0 with *value set, or -1 (*value untouched).
int parse_decimal(const char *text, int64_t min, int64_t max, int64_t *value);

#endif
