/*
 * Passes the command line to mcgrab_main, whose result becomes the exit status.
 */
#include "mcgrab.h"

int main(int argc, char **argv)
{
    return mcgrab_main(argc, argv);
}
