/*
 * Runs a test body in a forked process and collects its text through temporary files opened before
 * the fork, so both processes share them. The other helpers set up the region object by path.
 */
#include "child.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "publisher.h"

namespace tavoshm::test {
namespace {

std::string contents(FILE* file) {
    std::string text;
    // The child's writes moved the file offset both processes share, so reading starts from the
    // top again.
    rewind(file);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    fclose(file);
    return text;
}

}  // namespace

ChildResult in_child(const std::function<void(std::string& notes)>& body) {
    FILE* errors = tmpfile();
    FILE* notes = tmpfile();
    // Text still buffered at the fork would be copied into the child and could appear twice.
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(errors), 2);
        std::string text;
        body(text);
        fflush(stderr);
        // Written only once the body returns, so a crash leaves the notes empty.
        fwrite(text.data(), 1, text.size(), notes);
        fflush(notes);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult result;
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.notes = contents(notes);
    result.errors = contents(errors);
    return result;
}

void remove_object() { unlink(object_path); }

void make_object(int size, unsigned mode) {
    remove_object();
    const int fd = open(object_path, O_RDWR | O_CREAT | O_EXCL, mode);
    // The umask can strip bits from open's mode; fchmod sets them exactly.
    if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, size) != 0) std::abort();
    close(fd);
}

void put_object_i32(int offset, int value) {
    const int fd = open(object_path, O_RDWR);
    if (fd < 0 || pwrite(fd, &value, sizeof value, offset) != sizeof value) std::abort();
    close(fd);
}

int open_descriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
    return n;
}

}  // namespace tavoshm::test
