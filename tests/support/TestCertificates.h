// The certificates of make_test_certs.sh, made once per test program in a
// directory of its own (with the openssl command) and removed at its end.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

struct TestCertificates {
    std::string dir;
    bool ok = false;

    static const TestCertificates &Get()
    {
        static TestCertificates certs;
        return certs;
    }
    std::string operator/(const std::string &name) const { return dir + "/" + name; }
    std::string Password() const
    {
        std::ifstream in(dir + "/master.password");
        std::string p;
        std::getline(in, p);
        return p;
    }
    static bool HaveOpenssl() { return access("/usr/bin/openssl", X_OK) == 0; }

private:
    TestCertificates()
    {
        char pattern[] = "/tmp/varnel-certs-XXXXXX";
        if (!HaveOpenssl() || !mkdtemp(pattern)) return;
        dir = pattern;
        std::string command =
            "timeout 60 /bin/sh '" VARNEL_SOURCE_DIR "/tests/support/make_test_certs.sh' '" + dir + "' >/dev/null 2>&1";
        ok = std::system(command.c_str()) == 0;
    }
    ~TestCertificates()
    {
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};
