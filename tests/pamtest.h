#pragma once

/* A PAM service of the test's own: pam_exec runs a script that counts its
 * calls and gives its verdict by the exit status of shell lines of the
 * test's choosing, which read the password on their standard input and
 * the user in $PAM_USER. The daemon's pamfile names the service while the
 * test runs. Writing /etc/pam.d needs root: the test is skipped without. */

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "options.h"
#include "test_support.h"

class PamServiceTest : public ::testing::Test {
protected:
    /* For SetUp: the script runs checks after "read -r pw"; the service
     * quilltest-<name>-<pid> has exec_control as pam_exec's control and
     * after as the auth lines that follow it. Skips the test without root
     * (SetUp checks IsSkipped() before going on). */
    void start_service(const std::string &name, const std::string &checks,
                       const std::string &exec_control = "required", const std::string &after = "")
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "writing a PAM service file needs root";
        dir = test_temp_dir();
        calls = dir + "/calls";
        std::string script = dir + "/check.sh";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo x >> " << calls << "\n"
                                 "read -r pw\n" << checks;
        chmod(script.c_str(), 0755);
        service = "quilltest-" + name + "-" + std::to_string(getpid());
        service_file = "/etc/pam.d/" + service;
        std::ofstream(service_file) << "auth " << exec_control << " pam_exec.so quiet expose_authtok "
                                    << script << "\n"
                                    << after << "account required pam_permit.so\n";
        snprintf(saved, sizeof saved, "%s", pamfile);
        snprintf(pamfile, sizeof pamfile, "%s", service.c_str());
    }

    void TearDown() override
    {
        if (service_file.empty())
            return;
        unlink(service_file.c_str());
        snprintf(pamfile, sizeof pamfile, "%s", saved);
    }

    /* How often the script ran. */
    int call_count()
    {
        std::ifstream in(calls);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n++;
        return n;
    }

    std::string dir, calls, service, service_file;
    char saved[256] = "";
};
