// A headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe):
// no port is opened, the browser is told to use no network, and its profile lives in a
// folder the caller owns. One page; what the page logs as an error is kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class Browser {
  public:
    // The browser to run: $Q7_CHROMIUM if set, else chromium on PATH; none when neither is
    // an executable file.
    static std::optional<std::string> find();

    // Starts the browser with its profile in `profile_dir` (made if missing) and opens a page
    // of width x height CSS pixels. Throws std::runtime_error when it cannot.
    Browser(const std::string& executable, const std::filesystem::path& profile_dir,
            int width = 1280, int height = 900);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Loads `url` and waits for its load event.
    void load(const std::string& url);
    // The value of a JavaScript expression (a promise is awaited); throws when it throws.
    nlohmann::json evaluate(const std::string& expression);
    // A PNG of the whole page.
    std::string screenshot();
    // Console errors, uncaught exceptions and the browser's own error entries (a blocked
    // request, a violated content policy) of the page so far, one text each.
    const std::vector<std::string>& errors() const { return errors_; }

    // A command of the protocol to the page (or, with `browser_level`, to the browser).
    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        bool browser_level = false);

  private:
    void shut_down();
    nlohmann::json next_message(std::chrono::steady_clock::time_point deadline);
    void note_event(const nlohmann::json& message);
    nlohmann::json wait_event(const std::string& method, std::chrono::seconds timeout);

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string buffer_;
    int next_id_ = 0;
    std::string session_;
    std::vector<nlohmann::json> events_;
    std::vector<std::string> errors_;
};

// The bytes of a base64 text.
std::string base64_decode(const std::string& text);
