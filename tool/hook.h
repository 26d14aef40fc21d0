// The command run after each finished file (-e CMD): CMD is executed
// directly, without a shell, with the file's path as its only argument.
// The recorder does not wait for it; ended children are reaped by a
// SIGCHLD handler, so none is left a zombie.
#ifndef MCGRAB_HOOK_H
#define MCGRAB_HOOK_H

#include <sys/types.h>

// Installs the SIGCHLD handler that reaps ended hooks.  Call once before
// the first hook_run.
void hook_install();

// Starts cmd (a path, or a name looked up in PATH) with the single argument
// path; its standard input is /dev/null, standard output and error are the
// recorder's, no other descriptor of the recorder is passed on, and the
// recorder's signal settings are reset to their defaults.  Returns the
// child's PID, or -1 with errno when cmd cannot be started.
pid_t hook_run(const char *cmd, const char *path);

#endif
