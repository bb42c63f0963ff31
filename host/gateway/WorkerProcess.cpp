/*
 * Starts drvhost again as a child process for one device. WorkerArgs builds the command line, Argv
 * turns it into the pointer array, and Exec replaces the forked child with the worker. CheckDevice
 * runs that whole path once in check mode and takes its verdict from the exit code and standard
 * error.
 */
#include "WorkerProcess.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

std::string SelfPath()
{
    char buf[4096];
    // readlink adds no terminator, so the string is made from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "drvhost";
}

std::vector<std::string> WorkerArgs(const std::string &self, const std::string &driverPath, const PlantDevice &d,
                                    const char *tagPath, bool check)
{
    std::vector<std::string> a = {self};
    if (!driverPath.empty()) a.insert(a.end(), {"--driver", driverPath});
    if (!d.target.empty()) a.insert(a.end(), {"--target", d.target});
    for (const PlantSetting &s : d.settings) a.insert(a.end(), {"-s", s.key + "=" + s.text});
    a.insert(a.end(), {"--format", "json", "gateway-worker", tagPath, std::to_string(d.periodMs)});
    if (check) a.push_back("--check");
    return a;
}

std::vector<char *> Argv(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    // The pointers refer into args, which must stay alive and unchanged until execv.
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

[[noreturn]] void Exec(const std::vector<char *> &argv)
{
    // libmosquitto's sockets are not all close-on-exec: a worker must not hold
    // the broker connections open after its gateway is gone.
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
        for (int fd = 4; fd < 4096; ++fd) close(fd);
    // execv returns only on failure. _exit then ends the child without running exit handlers or
    // flushing stdio buffers copied from the parent.
    execv(argv[0], argv.data());
    static const char message[] = "drvhost: gateway: cannot run the worker\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(127);
}

bool CheckDevice(const std::string &self, const std::string &driverPath, const PlantDevice &d, std::string &message)
{
    int err[2];
    // Without a pipe the check is not run and the device counts as accepted.
    if (pipe2(err, O_CLOEXEC) != 0) return true;
    std::vector<std::string> args = WorkerArgs(self, driverPath, d, "/dev/null", true);
    std::vector<char *> argv = Argv(args);
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the copy, so descriptor 2 survives execv while the original
        // pipe ends close.
        dup2(err[1], 2);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        Exec(argv);
    }
    // While the parent held this end open, the read below would never see end of file.
    close(err[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(err[0]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // "drvhost: bad port\nmore" becomes "bad port": first line only, without the 9-character
    // prefix.
    message = text.substr(0, text.find('\n'));
    if (message.rfind("drvhost: ", 0) == 0) message.erase(0, 9);
    return false;
}
