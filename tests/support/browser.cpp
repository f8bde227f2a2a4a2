/*
 * Drives a headless Chromium through the DevTools protocol over a pair of pipes. The constructor
 * starts the process, opens a page and attaches to it; call() then sends one command and reads
 * messages until its answer comes. Events that arrive meanwhile go through note_event(), which
 * keeps them for wait_event() and collects the errors of the page. Loading, evaluating and taking
 * screenshots all rest on call(). Nothing reads in the background, so events are noticed only
 * while a call or a wait is running.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr auto kReplyTimeout = std::chrono::seconds(60);

bool is_executable(const fs::path& path) {
    // With the error code a path that cannot be examined gives false instead of an exception.
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The descriptor moved above the standard ones and 3 and 4, which the browser's end of the
// pipes must become.
int lift(int fd) {
    // Takes the lowest free descriptor from 10 up. If a pipe end sat on 3 or 4, putting another
    // end there for the browser would overwrite it. The lifted descriptors close on exec, so the
    // browser keeps only the copies made for it.
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    if (lifted < 0) {
        throw std::runtime_error("fcntl: " + std::string(std::strerror(errno)));
    }
    return lifted;
}

}  // namespace

std::optional<std::string> Browser::find() {
    // When the variable is set it decides alone: a path that cannot be executed gives no browser,
    // and PATH is not searched. An empty value counts as not set.
    if (const char* set = std::getenv("Q7_CHROMIUM"); set && *set) {
        return is_executable(set) ? std::optional<std::string>(set) : std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && is_executable(fs::path(dir) / "chromium")) {
            return (fs::path(dir) / "chromium").string();
        }
    }
    return std::nullopt;
}

Browser::Browser(const std::string& executable, const fs::path& profile_dir, int width,
                 int height) {
    fs::create_directories(profile_dir);
    // A browser that died must show as an error on its pipe, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    std::array<int, 2> commands{};  // we write, the browser reads on descriptor 3
    std::array<int, 2> replies{};   // the browser writes on descriptor 4, we read
    if (::pipe(commands.data()) != 0 || ::pipe(replies.data()) != 0) {
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    }
    for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]}) {
        *fd = lift(*fd);
    }
    std::vector<std::string> argv = {
        executable,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        // No name resolves: nothing the page does can reach a network.
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--user-data-dir=" + profile_dir.string(),
        "--remote-debugging-pipe",
    };
    if (::geteuid() == 0) {
        argv.push_back("--no-sandbox");  // the sandbox refuses to run as root
    }
    argv.push_back("about:blank");

    const std::string log = (profile_dir / "browser.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they are added, so descriptor 1 is already the log file here
    // and both output streams end up in it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Unlike the lifted originals, the copies on 3 and 4 do not close on exec. These are the
    // descriptors that --remote-debugging-pipe uses.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, replies[1], 4);
    std::vector<char*> args;
    for (std::string& a : argv) {
        // The pointers lead into the strings of argv, which must stay unchanged until the spawn is
        // done.
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(replies[1]);
    to_browser_ = commands[1];
    from_browser_ = replies[0];
    if (spawned != 0) {
        pid_ = -1;
        // posix_spawn returns its error code instead of setting errno.
        throw std::runtime_error(executable + ": " + std::strerror(spawned));
    }

    try {
        // No session exists yet, so this call and the next go to the browser itself. With flatten,
        // the messages of the page travel over the same pipe, marked with the session id.
        const json target = call("Target.createTarget", {{"url", "about:blank"}}, true);
        const json attached = call("Target.attachToTarget",
                                   {{"targetId", target.at("targetId")}, {"flatten", true}}, true);
        session_ = attached.at("sessionId").get<std::string>();
        // Events of a domain arrive only once it is enabled: Page brings the load event that
        // load() waits for, Runtime and Log the errors that note_event() collects.
        call("Page.enable");
        call("Runtime.enable");
        call("Log.enable");
        call("Emulation.setDeviceMetricsOverride",
             {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
    } catch (const std::exception& e) {
        // The destructor does not run for an object whose constructor throws, so the process and
        // the pipes are released here.
        shut_down();
        throw std::runtime_error(std::string(e.what()) + " (the browser's log: " + log + ")");
    }
}

Browser::~Browser() { shut_down(); }

// Can be called again without effect: the process id and both descriptors become -1 once they are
// dealt with.
void Browser::shut_down() {
    if (pid_ > 0) {
        try {
            call("Browser.close", json::object(), true);
        } catch (const std::exception&) {
            // It is killed below if it does not end.
        }
        int status = 0;
        bool ended = false;
        // Gives the browser up to 100 x 50 ms, about five seconds, to end by itself. After that it
        // is killed and waited for, so that no zombie is left.
        for (int i = 0; i < 100 && !ended; ++i) {
            ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (to_browser_ >= 0) {
        ::close(to_browser_);
        to_browser_ = -1;
    }
    if (from_browser_ >= 0) {
        ::close(from_browser_);
        from_browser_ = -1;
    }
}

json Browser::next_message(Clock::time_point deadline) {
    for (;;) {
        // Messages end with a zero byte. One read may bring part of a message or several at once,
        // so whatever follows the first end stays in the buffer for the next call.
        const size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            json message = json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            if (message.is_discarded() || !message.is_object()) {
                throw std::runtime_error("the browser sent a message that is no JSON object");
            }
            return message;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("the browser did not answer in time");
        }
        pollfd pfd{from_browser_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline is checked above
        }
        char chunk[65536];
        const ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
        // Zero means that the writing end is closed. This process closed its own copy after the
        // spawn, so the end of the browser shows here.
        if (n <= 0) {
            throw std::runtime_error("the browser closed its pipe");
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void Browser::note_event(const json& message) {
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    if (method == "Runtime.consoleAPICalled") {
        const std::string type = params.value("type", "");
        if (type == "error" || type == "assert") {
            std::string text = "console." + type + ":";
            for (const json& arg : params.value("args", json::array())) {
                // Plain values are shown as JSON, so strings keep their quotes. Objects come
                // without a value and show their description.
                text += " " + (arg.contains("value") ? arg["value"].dump()
                                                     : arg.value("description", "?"));
            }
            errors_.push_back(text);
        }
    } else if (method == "Runtime.exceptionThrown") {
        const json details = params.value("exceptionDetails", json::object());
        errors_.push_back("exception: " + details.value("text", "") + " " +
                          details.value("exception", json::object()).value("description", ""));
    } else if (method == "Log.entryAdded") {
        const json entry = params.value("entry", json::object());
        if (entry.value("level", "") == "error") {
            errors_.push_back("log: " + entry.value("text", "") + " " + entry.value("url", ""));
        }
    }
    // Error events are kept here as well, so wait_event() can still find them.
    events_.push_back(message);
}

json Browser::call(const std::string& method, json params, bool browser_level) {
    const int id = ++next_id_;
    json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    // The session id directs a command to the attached page; without it the command is for the
    // browser as a whole.
    if (!browser_level) {
        command["sessionId"] = session_;
    }
    // The zero byte ends the message. It cannot occur inside, because dump() escapes control
    // characters.
    const std::string text = command.dump() + '\0';
    // A pipe may take only part of the text at a time, so the rest is sent in further rounds.
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::runtime_error(method + ": the browser's pipe is closed");
        }
        sent += static_cast<size_t>(n);
    }
    // One deadline covers all messages read below, so a page that keeps sending events cannot
    // prolong the wait.
    const auto deadline = Clock::now() + kReplyTimeout;
    for (;;) {
        json message = next_message(deadline);
        // Events have no id and read as -1. Each command has a new id, so a late answer to an
        // earlier one is not taken for this one and is dropped.
        if (message.value("id", -1) != id) {
            if (message.contains("method")) {
                note_event(message);
            }
            continue;
        }
        if (message.contains("error")) {
            throw std::runtime_error(method + ": " + message["error"].dump());
        }
        return message.value("result", json::object());
    }
}

json Browser::wait_event(const std::string& method, std::chrono::seconds timeout) {
    // The event may have come while call() was waiting for an answer, so the kept ones are
    // searched first, the oldest before the others. The one found is removed and cannot satisfy a
    // second wait.
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->value("method", "") == method) {
            json found = *it;
            events_.erase(it);
            return found;
        }
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        json message = next_message(deadline);
        if (message.value("method", "") == method) {
            return message;
        }
        if (message.contains("method")) {
            note_event(message);
        }
    }
}

void Browser::load(const std::string& url) {
    // A load event left from an earlier page would end the wait below at once. It has to go before
    // the command is sent, because the new event may already arrive during that call.
    std::erase_if(events_, [](const json& e) { return e.value("method", "") == "Page.loadEventFired"; });
    const json navigated = call("Page.navigate", {{"url", url}});
    if (navigated.contains("errorText")) {
        throw std::runtime_error(url + ": " + navigated["errorText"].dump());
    }
    if (!navigated.contains("loaderId")) {
        return;  // a new fragment of the same document: no load
    }
    wait_event("Page.loadEventFired", kReplyTimeout);
}

json Browser::evaluate(const std::string& expression) {
    const json r = call("Runtime.evaluate", {{"expression", expression},
                                              {"returnByValue", true},
                                              {"awaitPromise", true}});
    if (r.contains("exceptionDetails")) {
        throw std::runtime_error(expression + ": " + r["exceptionDetails"].dump());
    }
    // An expression that gives undefined has no value in the result and returns as null.
    return r.value("result", json::object()).value("value", json());
}

std::string Browser::screenshot() {
    const json r = call("Page.captureScreenshot",
                        {{"format", "png"}, {"captureBeyondViewport", true}});
    return base64_decode(r.at("data").get<std::string>());
}

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        if (v < 0) {
            continue;  // padding and line breaks
        }
        // Each character adds six bits, and a byte is taken off the top once eight are there. For
        // "TW" the values 19 and 22 make 1238 with 12 bits; shifted right by 4 that is 77, the
        // letter M, and four bits wait for the next character. Older bits are pushed up and masked
        // away, and bits left at the end are dropped.
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}
