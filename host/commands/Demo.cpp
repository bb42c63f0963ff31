// demo: starts mbsim on loopback and polls it, as a first run shows the kit.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Host.h"
#include "tessel.h"

// Runs a whole poll against a child process: it writes a tag file, forks the simulator, learns its
// port from the first line it prints, points the settings at that port and lets RunPoll do the
// rest. The result is RunPoll's own, or 1 when the setup fails.
int RunDemo(HostContext &ctx, const std::string &self)
{
    (void)self;
    std::string mbsim = ProgramDirectory() + "/mbsim";
    if (access(mbsim.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "drvhost: demo needs mbsim beside drvhost (%s); build it first\n", mbsim.c_str());
        return 1;
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/drvhost-demo-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("drvhost: mkdtemp");
        return 1;
    }
    std::string tagFile = std::string(dir) + "/plant.tags";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // RunPoll opens it.
    std::ofstream(tagFile) << "# name,N1,N2,N3,N4[,count]\n"
                              "boiler_temp,1,16,0,0\n"
                              "return_temp,1,16,0,2\n"
                              "outdoor_temp,1,16,0,4\n"
                              "pump_hours,1,14,0,10\n"
                              "energy_kwh,1,14,0,12\n"
                              "pressure_mbar,1,11,0,20\n"
                              "setpoint_c,1,11,0,21\n"
                              "pump_running,1,1,0,0\n"
                              "burner_on,1,1,0,1\n"
                              "alarm,1,1,0,2\n";
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(mbsim.c_str(), mbsim.c_str(), "--tcp", "127.0.0.1:0", "--ids", "1", "--max-seconds", "60", "--set",
              "hr:f32:0=71.5", "--set", "hr:f32:2=48.25", "--set", "hr:f32:4=-3.5", "--set", "hr:u32:10=12345", "--set",
              "hr:u32:12=987654", "--set", "hr:20=1520,215", "--set", "coil:0=1,0,1", (char *)nullptr);
        // Reached only when execl fails. _exit leaves the stdio buffers inherited from the parent
        // unflushed, so no output appears twice.
        _exit(127);
    }
    // While the parent held this write end, the read loop below would never see the end of the
    // pipe if the child died without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    if (line.rfind("mbsim: listening on ", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "drvhost: mbsim did not start (%s)\n", line.c_str());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::string port = line.substr(colon + 1);
    std::printf("demo: %s; polling it over Modbus TCP\n", line.c_str());
    std::fflush(stdout);

    CConfigData cfg(ctx.settings);
    cfg.PutStr(u"IO.Type", u"Ethernet");
    cfg.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
    cfg.PutUInt(u"IO.Ethernet.MainPort", static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10)));
    cfg.PutInt(u"VarnelModbus.ModbusMode", 2);
    cfg.PutInt(u"VarnelModbus.Olderaddr", 0);
    cfg.CopyToHVALUE(ctx.settings);
    ctx.plugin.SetSettingsHandle(ctx.settings);

    PollOptions o;
    // RunPoll leaves its loop right after the third cycle, so there are two waits of 500 ms, about
    // one second in all.
    o.cycles = 3;
    o.periodMs = 500;
    int rc = RunPoll(ctx, tagFile, o);

    kill(pid, SIGTERM);
    // Waiting reaps the child, so no zombie stays behind. The tag file goes before its directory,
    // because rmdir removes only an empty one.
    waitpid(pid, nullptr, 0);
    unlink(tagFile.c_str());
    rmdir(dir);
    std::printf("demo: mbsim stopped\n");
    return rc;
}
