/* The CGI gateway, end to end over loopback through the test dispatcher, with real programs. */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "route_harness.h"

namespace {

using route_harness::directories;
using route_harness::read_file;
using route_harness::Reply;
using route_harness::write_file;

// Runs real programs behind a live server and judges them by the reply bytes, the server's logs
// and what the programs report about themselves. The suite setup starts the server and writes
// small Perl and shell scripts into the CGI directory, and each test requests one or more of them
// over a raw HTTP connection. The scripts print their environment, input, descriptors or ignored
// signals as text, which several tests split into lines and compare. For refused requests, the
// harness's record of the last routed request and a marker file help to show that no program ran.
const char plain_header[] = "Content-Type: text/plain\r\n\r\n";

// Reads /proc/self/environ instead of Perl's %ENV because a hash would lose the order in which the
// variables were passed. The entries there end in NUL bytes, so splitting on \0 gives one line
// each. With $/ undefined, the read of STDIN returns only at end of input, so the BODY line cannot
// appear while the server keeps the pipe open.
const char environment_script[] =
    "#!/usr/bin/perl\n"
    "binmode STDOUT;\n"
    "print \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
    "open(my $environ, '<', '/proc/self/environ') or die \"environ: $!\";\n"
    "{ local $/; my $all = <$environ>; print map { \"$_\\n\" } split(/\\0/, $all); }\n"
    "print \"SCRIPT=$0\\n\";\n"
    "my $body = do { local $/; <STDIN> };\n"
    "$body = '' unless defined $body;\n"
    "print \"BODY=$body\\n\";\n";

// The form ${PATH_INFO-unset}, without a colon, prints "unset" only for an absent variable and
// would print nothing for an empty one. ARGC shows whether a query such as q=1 was also handed
// over as a command-line argument.
const char path_script[] = "#!/bin/sh\n"
                           "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                           "echo \"PATH_INFO=${PATH_INFO-unset}\"\n"
                           "echo \"SCRIPT_NAME=$SCRIPT_NAME\"\n"
                           "echo \"QUERY_STRING=$QUERY_STRING\"\n"
                           "echo \"ARGC=$#\"\n";

// Prints "number target" for each open descriptor in numeric order, so standard input and output
// come first. The opendir call opens a descriptor of its own, which therefore appears in the list
// too.
const char descriptor_script[] =
    "#!/usr/bin/perl\n"
    "print \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
    "opendir(my $dir, '/proc/self/fd') or die;\n"
    "for my $fd (sort { $a <=> $b } grep { /^\\d+$/ } readdir $dir) {\n"
    "    my $target = readlink(\"/proc/self/fd/$fd\");\n"
    "    print \"$fd \", (defined $target ? $target : '?'), \"\\n\";\n"
    "}\n";

// SigIgn is a hexadecimal mask of ignored signals. An ignored signal stays ignored across execve,
// while a caught one returns to its default, so this line exposes what the child inherited.
const char signal_script[] = "#!/usr/bin/perl\n"
                             "print \"Content-Type: text/plain\\r\\n\\r\\n\";\n"
                             "open(my $status, '<', '/proc/self/status') or die;\n"
                             "while (<$status>) { print if /^SigIgn:/ }\n";

/* Writes far more than a pipe holds before it reads any input, then reads to the end. */
const char flood_script[] = "#!/bin/sh\n"
                            "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                            "head -c 1048576 /dev/zero | tr '\\0' x\n"
                            "echo\n"
                            "wc -c\n";

// A final newline adds no empty entry, and an unterminated last line is kept: "a\nb\n" and "a\nb"
// both give two lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class CgiTest : public ::testing::Test {
protected:
    // Runs once before the first test of this class, so the tests share the server, these scripts
    // and the growing log files.
    static void SetUpTestSuite()
    {
        route_harness::start_server();
        const std::string cgi = directories().cgi;
        write_file(cgi + "/env.pl", environment_script); /* not executable: perl runs it */
        write_file(cgi + "/fds.pl", descriptor_script);
        write_file(cgi + "/signals.pl", signal_script);
        write_file(cgi + "/path.sh", path_script, 0755);
        // Exits successfully without even a header, which leaves the reply to whatever the server
        // writes itself.
        write_file(cgi + "/silent.sh", "#!/bin/sh\nexit 0\n", 0755);
        // The script is valid but has no execute bit at all, so execve fails even for root.
        write_file(cgi + "/noexec.sh", "#!/bin/sh\necho ran\n", 0644);
        write_file(cgi + "/flood.sh", flood_script, 0755);
        // The content is shell code, so the expected body can only come from running the file
        // itself; a PHP interpreter would echo the source text instead.
        write_file(cgi + "/upper.PHP",
                   "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nran directly\\n'\n",
                   0755);
        // Leaves a file behind when it runs, so a run is noticed even if its output never reaches
        // the client. It is executable, so its mode cannot be what stops it.
        write_file(directories().root + "/evil.sh", "#!/bin/sh\ntouch " + evil_marker() + "\n",
                   0755);
    }

    // Used both by the script that creates the marker and by the test that looks for it, so the
    // two paths cannot drift apart.
    static std::string evil_marker() { return directories().root + "/evil-ran"; }

    static std::string script_path(const std::string &name)
    {
        return directories().cgi + "/" + name;
    }
};

// Compares the complete list in order, so an added, missing or moved variable fails the test.
TEST_F(CgiTest, runs_a_perl_script_through_the_interpreter_with_the_environment_in_its_order)
{
    Reply reply = route_harness::request("GET /cgi-bin/env.pl?x=1 HTTP/1.1\r\n"
                                         "Host: example.org:8080\r\n"
                                         "User-Agent: gtest-agent\r\n"
                                         "Connection: close\r\n"
                                         "Cookie: a=b\r\n"
                                         "\r\n");
    ASSERT_FALSE(reply.timed_out);
    // The program's own header must follow the server's two lines directly, with the program's
    // blank line ending the whole head.
    EXPECT_EQ(reply.head(), std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n") + plain_header);

    // The variables are expected in alphabetical order, not in the order of the request's headers.
    // The host loses its port: example.org:8080 becomes example.org.
    std::vector<std::string> expected = {
        "DOCUMENT_ROOT=" + directories().htdocs,
        "GATEWAY_INTERFACE=CGI/1.1",
        "HTTP_CONNECTION=close",
        "HTTP_COOKIE=a=b",
        "HTTP_HOST=example.org",
        "HTTP_USER_AGENT=gtest-agent",
    };
    // PATH is expected only if the test process has one, and it is added here because it sorts
    // between HTTP_USER_AGENT and QUERY_STRING.
    if (const char *path = getenv("PATH")) {
        expected.push_back(std::string("PATH=") + path);
    }
    // The last two entries are lines the script prints after its environment, not variables. The
    // empty BODY shows that a request without a body still gives the program an end of input.
    const std::vector<std::string> rest = {
        "QUERY_STRING=x=1",
        "REMOTE_ADDR=127.0.0.1",
        "REMOTE_PORT=" + std::to_string(reply.local_port),
        "REQUEST_METHOD=GET",
        "REQUEST_URI=/cgi-bin/env.pl?x=1",
        "SCRIPT_FILENAME=" + script_path("env.pl"),
        "SCRIPT_NAME=/cgi-bin/env.pl",
        "SERVER_NAME=any",
        "SERVER_PORT=" + std::to_string(route_harness::port()),
        "SERVER_PROTOCOL=HTTP/1.1",
        "SERVER_SIGNATURE=<ADDRESS>Tarnweb 0.5.1</ADDRESS>",
        "SERVER_SOFTWARE=Tarnweb 0.5.1",
        "SCRIPT=" + script_path("env.pl"),
        "BODY=",
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines_of(reply.body()), expected);

    // The logged command names the interpreter ahead of the script, which the reply alone would
    // not prove.
    const std::string access = read_file(directories().etc + "/access.log");
    EXPECT_NE(access.find("[1] Executing CGI [/usr/bin/perl " + script_path("env.pl") + "]\n"),
              std::string::npos)
        << access;
}

TEST_F(CgiTest, passes_a_post_body_on_standard_input_and_closes_it_after_the_body)
{
    Reply reply = route_harness::request("POST /cgi-bin/env.pl HTTP/1.0\r\n"
                                         "Content-Length: 14\r\n"
                                         "\r\n"
                                         "name=value&x=1");
    ASSERT_FALSE(reply.timed_out);
    std::vector<std::string> lines = lines_of(reply.body());
    // Guards the indexed accesses and back() below against a short or empty reply.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "CONTENT_LENGTH=14");
    // The request sends no Content-Type, yet for a POST the variable is present with an empty
    // value.
    EXPECT_EQ(lines[1], "CONTENT_TYPE=");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "QUERY_STRING="), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "REQUEST_METHOD=POST"), lines.end());
    // This line is printed only after the script has seen end of input, so it also proves that the
    // server closed the pipe after the 14 bytes.
    EXPECT_EQ(lines.back(), "BODY=name=value&x=1");
}

TEST_F(CgiTest, refuses_a_get_that_announces_a_body_and_runs_nothing)
{
    Reply reply = route_harness::request(
        "GET /cgi-bin/env.pl HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.head().rfind("HTTP/1.0 413 Content Too Large\r\n", 0), 0u) << reply.text;
    // BODY= is part of what env.pl prints on every complete run, so finding it among the bytes
    // sent by a handler that returned would mean the script had run.
    EXPECT_FALSE(route_harness::last_routed().returned &&
                 route_harness::last_routed().sent.find("BODY=") != std::string::npos);
}

TEST_F(CgiTest, refuses_a_post_body_above_the_limit_before_running_the_program)
{
    // One byte above 1048576, the size the flood test sends successfully. No body follows the
    // header, so the refusal has to come from the announced length; waiting for the bytes would
    // time out.
    Reply reply = route_harness::request(
        "POST /cgi-bin/env.pl HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n");
    ASSERT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.head().rfind("HTTP/1.0 413 Content Too Large\r\n", 0), 0u) << reply.text;
    EXPECT_NE(reply.body().find("Request entity too large."), std::string::npos);
}

TEST_F(CgiTest, runs_a_program_itself_with_its_extra_path_and_query)
{
    // The target splits into the program /cgi-bin/path.sh, the extra path /a/b and the query q=1.
    Reply reply = route_harness::request("GET /cgi-bin/path.sh/a/b?q=1 HTTP/1.0\r\n\r\n");
    ASSERT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.head(), std::string("HTTP/1.0 200 OK\r\nConnection: close\r\n") + plain_header);
    const std::vector<std::string> expected = {
        "PATH_INFO=/a/b",
        "SCRIPT_NAME=/cgi-bin/path.sh",
        "QUERY_STRING=q=1",
        "ARGC=0",
    };
    EXPECT_EQ(lines_of(reply.body()), expected);

    // Without an extra path, PATH_INFO must be absent rather than empty.
    const std::vector<std::string> without_extra = {
        "PATH_INFO=unset",
        "SCRIPT_NAME=/cgi-bin/path.sh",
        "QUERY_STRING=",
        "ARGC=0",
    };
    EXPECT_EQ(lines_of(route_harness::request("GET /cgi-bin/path.sh HTTP/1.0\r\n\r\n").body()),
              without_extra);
}

TEST_F(CgiTest, runs_an_upper_case_php_name_directly_and_not_through_the_interpreter)
{
    Reply reply = route_harness::request("GET /cgi-bin/upper.PHP HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.body(), "ran directly\n");
}

TEST_F(CgiTest, refuses_head_with_405_and_runs_nothing)
{
    Reply reply = route_harness::request("HEAD /cgi-bin/env.pl HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(reply.timed_out);
    EXPECT_EQ(reply.text.substr(0, reply.text.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
    // The leading line break makes sure that Allow starts a header line of its own.
    EXPECT_NE(reply.text.find("\r\nAllow: GET, POST\r\n"), std::string::npos) << reply.text;
    EXPECT_EQ(reply.body(), "") << "a HEAD reply has no body";
}

TEST_F(CgiTest, answers_a_program_that_writes_nothing_with_the_status_and_connection_lines_only)
{
    Reply reply = route_harness::request("GET /cgi-bin/silent.sh HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(reply.timed_out);
    // Compares the raw text because no blank line ever ends this header: that line is left to the
    // program, which wrote nothing.
    EXPECT_EQ(reply.text, "HTTP/1.0 200 OK\r\nConnection: close\r\n");
}

TEST_F(CgiTest, logs_a_program_that_cannot_be_executed_and_sends_the_two_lines_only)
{
    // Covers two causes of a failed execve, a file without execute permission and a file that does
    // not exist. The client sees status 200 in both cases, so the failure shows only in the error
    // log.
    for (const std::string name : {"noexec.sh", "missing"}) {
        Reply reply = route_harness::request("GET /cgi-bin/" + name + " HTTP/1.1\r\n\r\n");
        EXPECT_FALSE(reply.timed_out) << name;
        EXPECT_EQ(reply.text, "HTTP/1.1 200 OK\r\nConnection: close\r\n") << name;
        const std::string errors = read_file(directories().etc + "/error.log");
        EXPECT_NE(errors.find(" - execve() error [" + script_path(name) + "][]\n"), std::string::npos)
            << errors;
    }
}

TEST_F(CgiTest, refuses_a_program_name_holding_a_parent_reference_and_runs_nothing)
{
    // The parent reference appears with a plain slash, a backslash, an encoded slash, and with an
    // extra path and query behind it.
    for (const char *path : {"/cgi-bin/../evil.sh", "/cgi-bin/..\\evil.sh", "/cgi-bin/..%2Fevil.sh",
                             "/cgi-bin/../evil.sh/x?y=1"}) {
        Reply reply = route_harness::request(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        route_harness::Routed routed = route_harness::last_routed();
        EXPECT_TRUE(routed.returned) << path;
        EXPECT_EQ(routed.result, -1) << path;
        EXPECT_NE(reply.body().find("<H1>404 Not Found</H1>"), std::string::npos) << path;
    }
    // Checked once after the loop, since a run caused by any of the four requests would have left
    // the marker.
    EXPECT_FALSE(std::filesystem::exists(evil_marker()));
}

TEST_F(CgiTest, relays_much_output_written_before_a_large_body_is_read_without_both_sides_waiting)
{
    // One MiB in each direction is far beyond a pipe's usual capacity. A server that wrote the
    // whole body before reading output would block on the program's full input while the program
    // blocked on its full output.
    const size_t size = 1048576;
    Reply reply = route_harness::request(
        "POST /cgi-bin/flood.sh HTTP/1.0\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
            std::string(size, 'y'),
        60);
    ASSERT_FALSE(reply.timed_out);
    // The count printed by wc shows that the whole body arrived even though the output came first.
    EXPECT_EQ(reply.body(), std::string(size, 'x') + "\n" + std::to_string(size) + "\n");
}

TEST_F(CgiTest, starts_the_program_with_no_server_socket_or_other_descriptor)
{
    // A second connection is held open while the program starts, so a client socket leaked into
    // the child would appear in its list.
    auto other_client = route_harness::connect_idle_client();
    ASSERT_TRUE(other_client->connected());
    Reply reply = route_harness::request("GET /cgi-bin/fds.pl HTTP/1.0\r\n\r\n");
    other_client->close();

    std::vector<std::string> lines = lines_of(reply.body());
    ASSERT_GE(lines.size(), 2u) << reply.text;
    EXPECT_EQ(lines[0].rfind("0 pipe:", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("1 pipe:", 0), 0u) << lines[1];
    for (const std::string &line : lines) {
        // stoi stops at the space after the number, so the rest of the line does not disturb it.
        int fd = std::stoi(line);
        if (fd > 2) {
            /* Only the listing's own handle on /proc/self/fd. */
            EXPECT_EQ(line.find(" /proc/"), line.find(' ')) << line;
        }
        EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
    }
}

TEST_F(CgiTest, starts_the_program_with_the_default_broken_pipe_and_child_signal_dispositions)
{
    Reply reply = route_harness::request("GET /cgi-bin/signals.pl HTTP/1.0\r\n\r\n");
    const std::string body = reply.body();
    ASSERT_EQ(body.rfind("SigIgn:", 0), 0u) << body;
    // Skips the seven characters of "SigIgn:"; stoull then passes over the white space and reads
    // the mask in base 16.
    unsigned long long ignored = std::stoull(body.substr(7), nullptr, 16);
    // Signal n is bit n - 1 of the mask. SIGPIPE is 13 on Linux, so a mask of 1000 in hexadecimal
    // would mean that it is ignored.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(ignored & (1ULL << (SIGCHLD - 1)), 0u);
}

}  // namespace
