// Capturing what code under test writes to a standard stream, and counting
// open descriptors, for tests that run library code in their own process.
#ifndef MCGRAB_TEST_CAPTURE_H
#define MCGRAB_TEST_CAPTURE_H

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace testio {

// Everything written to stream (stderr or stdout) between construction and
// text(); the stream is given back by text() or at the end.
class capture {
public:
    explicit capture(FILE *stream = stderr) : stream_(stream)
    {
        std::fflush(stream_);
        file_ = std::tmpfile();
        saved_ = dup(fileno(stream_));
        dup2(fileno(file_), fileno(stream_));
    }
    ~capture()
    {
        restore();
        std::fclose(file_);
    }
    capture(const capture &) = delete;
    capture &operator=(const capture &) = delete;

    std::string text()
    {
        restore();
        std::string s;
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) {
            s.append(buf, n);
        }
        return s;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stream_);
            dup2(saved_, fileno(stream_));
            close(saved_);
            saved_ = -1;
        }
    }

    FILE *stream_;
    FILE *file_ = nullptr;
    int saved_ = -1;
};

// Number of entries in a /proc folder such as /proc/self/fd, or -1.
inline int count_entries(const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (readdir(d) != nullptr) {
        n++;
    }
    closedir(d);
    return n;
}

inline int open_descriptors()
{
    return count_entries("/proc/self/fd");
}

}  // namespace testio

#endif
