// Reading what a program left: its output files, and their text as untrusted data.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "judge/judge_context.h"

namespace sim {

namespace {

// The path of `--NAME=PATH` among the program's options (those before "--").
std::optional<std::string> option_path(const std::vector<std::string>& args, const std::string& name) {
    std::optional<std::string> path;
    // The trailing "=" belongs to the match, so a longer option that merely begins with the same
    // name is not taken. With the name "log", "--log=/tmp/a" gives "/tmp/a" and "--log=" gives an
    // empty path, not nullopt.
    const std::string prefix = "--" + name + "=";
    for (const std::string& a : args) {
        if (a == "--") {
            break;
        }
        if (a.rfind(prefix, 0) == 0) {
            // No break here: when an option is repeated, its last occurrence wins.
            path = a.substr(prefix.size());
        }
    }
    return path;
}

// At most this much of one output is read: more than any run writes.
constexpr uint64_t kMostOutputBytes = 64ull << 20;

// Returns nullopt only when the file cannot be opened; an empty file gives an empty string. Text
// past the limit is dropped without a sign to the caller.
std::optional<std::string> read_from(const std::string& path, uint64_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::string text;
    char buffer[64 * 1024];
    while (in && text.size() < kMostOutputBytes) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes short and sets the stream's fail state, yet its bytes still
        // count, so they are appended before the loop tests the stream again. A file of 70000
        // bytes arrives as 65536 and then 4464.
        text.append(buffer, static_cast<size_t>(in.gcount()));
    }
    return text;
}

}  // namespace

// Takes the state that collect() later compares against. A path that is missing or is not a
// regular file gets only its path filled in.
OutputFiles::Before OutputFiles::look(const std::string& path) {
    Before b;
    b.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        b.existed = true;
        b.size = static_cast<uint64_t>(st.st_size);
        b.inode = st.st_ino;
        // Whole nanoseconds, so that two writes within one second still differ: 2 s and 500 ns
        // become 2000000500.
        b.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return b;
}

// Must run before the program starts, because collect() tells the run's own output from older
// files by the states recorded here.
OutputFiles::OutputFiles(const std::string& program, const std::vector<std::string>& args,
                         const std::string& state_dir) {
    std::optional<std::string> inventory = option_path(args, "inventory");
    if (!inventory && !state_dir.empty()) {
        inventory = state_dir + "/inventory.json";
    }
    if (inventory) {
        inventory_ = look(*inventory);
        if (inventory_->existed) {
            // The text is read now, since the run may replace the file and the old content would
            // be gone by collect().
            inventory_before_ = read_from(*inventory, 0);
        }
        if (auto m = option_path(args, "metrics")) {
            // The inventory's metrics are looked for beside the metrics file, the slash being
            // kept: "out/m.prom" leads to "out/q7-inventory.prom", and a bare "m.prom" to the
            // current directory.
            const size_t slash = m->rfind('/');
            inventory_metrics_ =
                look((slash == std::string::npos ? std::string() : m->substr(0, slash + 1)) +
                     "q7-inventory.prom");
        }
    }
    if (auto p = option_path(args, "result")) {
        result_ = look(*p);
    }
    if (auto p = option_path(args, "metrics")) {
        metrics_ = look(*p);
    }
    if (program == "station") {
        if (auto p = option_path(args, "log")) {
            log_ = look(*p);
        }
    }
}

void OutputFiles::collect(ProgramOutputs* outputs) const {
    // A document is written whole and renamed over its path: one the run did not write is the
    // file that stood there before, with its inode and time.
    auto written = [](const std::optional<Before>& before) -> std::optional<std::string> {
        if (!before) {
            return std::nullopt;
        }
        const Before now = look(before->path);
        // Inode, time and size must all match for the file to count as untouched; any one that
        // differs means it was written. A file that is gone now gives nullopt as well.
        if (!now.existed || (before->existed && now.inode == before->inode &&
                             now.mtime_ns == before->mtime_ns && now.size == before->size)) {
            return std::nullopt;
        }
        return read_from(before->path, 0);
    };
    outputs->result = written(result_);
    outputs->metrics = written(metrics_);
    outputs->inventory_before = inventory_before_;
    outputs->inventory = written(inventory_);
    outputs->inventory_metrics = written(inventory_metrics_);
    if (inventory_) {
        outputs->inventory_path = inventory_->path;
        if (look(inventory_->path + ".bad").existed) {
            outputs->inventory_set_aside = read_from(inventory_->path + ".bad", 0);
        }
    }
    if (log_) {
        const Before now = look(log_->path);
        // The log is appended to, not replaced, so only the run's own part is read. If the same
        // inode grew from 300 to 450 bytes, reading starts at 300; a new file or another inode is
        // read from 0.
        const uint64_t from = log_->existed && now.inode == log_->inode ? log_->size : 0;
        if (now.existed && now.size > from) {
            outputs->log = read_from(log_->path, from);
        }
    }
}

std::optional<Json> parse_json(const std::string& text) {
    // The false turns exceptions off, so malformed text comes back as a discarded value. The valid
    // text "null" is not discarded and is returned as a JSON null.
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        return std::nullopt;
    }
    return j;
}

namespace {

// `name{label="value",...} value`, the label values with \\, \" and \n escaped.
std::optional<MetricSample> parse_sample(const std::string& line) {
    // One index moves through the line from left to right, and each step leaves it on the
    // character the next one expects. The line up{chip="1"} 0 gives the name "up", the label chip
    // with "1", and the value "0".
    MetricSample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') {
        s.name += line[i++];
    }
    if (s.name.empty() || i == line.size()) {
        return std::nullopt;
    }
    if (line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            std::string key;
            while (i < line.size() && line[i] != '=') {
                key += line[i++];
            }
            // The index is on '=' or at the end of the line; this one test covers both before the
            // opening quote is read.
            if (i + 1 >= line.size() || line[i + 1] != '"') {
                return std::nullopt;
            }
            i += 2;
            std::string value;
            // An escaped quote does not end the value, and a '}' inside the quotes does not close
            // the labels.
            for (; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                    value += line[i] == 'n' ? '\n' : line[i];
                } else {
                    value += line[i];
                }
            }
            if (i == line.size()) {
                return std::nullopt;
            }
            ++i;  // the closing quote
            // A label given twice keeps its last value.
            s.labels[key] = value;
            if (i < line.size() && line[i] == ',') {
                ++i;
            }
        }
        if (i == line.size()) {
            return std::nullopt;
        }
        ++i;  // '}'
    }
    if (i >= line.size() || line[i] != ' ') {
        return std::nullopt;
    }
    s.value = line.substr(i + 1);
    // Exactly one space may stand before the value and nothing after it, so a sample with a
    // timestamp is refused. The value stays text; whether it is a number is not checked here.
    if (s.value.empty() || s.value.find(' ') != std::string::npos) {
        return std::nullopt;
    }
    return s;
}

}  // namespace

// Good samples are returned in file order, while refused lines are appended to `bad`, which must
// not be null and is not cleared first.
std::vector<MetricSample> parse_metrics(const std::string& text, std::vector<std::string>* bad) {
    std::vector<MetricSample> samples;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (auto s = parse_sample(line)) {
            samples.push_back(std::move(*s));
        } else {
            bad->push_back(line);
        }
    }
    // getline gives the last line alike with or without its line feed, so a cut-off file shows
    // only in the text itself. Empty text is no error.
    if (!text.empty() && text.back() != '\n') {
        bad->push_back("(the file does not end with a line feed)");
    }
    return samples;
}

namespace {

// The member `key` of an object when `is_kind` holds for it, else nullopt.
template <class T, class IsKind>
std::optional<T> member_of(const Json& j, const char* key, IsKind is_kind) {
    if (!j.is_object()) {
        return std::nullopt;
    }
    auto it = j.find(key);
    // The kind is tested before get(), which would throw on some mismatches and silently convert
    // others.
    if (it == j.end() || !is_kind(*it)) {
        return std::nullopt;
    }
    return it->get<T>();
}

}  // namespace

std::optional<int64_t> int_member(const Json& j, const char* key) {
    // A number written as 3.0 is a float to the parser and gives nullopt.
    return member_of<int64_t>(j, key, [](const Json& v) { return v.is_number_integer(); });
}

std::optional<bool> bool_member(const Json& j, const char* key) {
    return member_of<bool>(j, key, [](const Json& v) { return v.is_boolean(); });
}

std::optional<std::string> string_member(const Json& j, const char* key) {
    return member_of<std::string>(j, key, [](const Json& v) { return v.is_string(); });
}

std::optional<int64_t> utc_epoch_seconds(const std::string& text) {
    int y, mo, d, h, mi, s;
    char z = 0;
    // The length is tested too because sscanf ignores whatever follows its last conversion and
    // accepts fields with fewer digits. The form is that of "2024-03-05T07:08:09Z", 20 characters.
    if (text.size() != 20 ||
        std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &z) != 7 ||
        z != 'Z') {
        return std::nullopt;
    }
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // timegm reads the fields as UTC, where mktime would apply the machine's time zone.
    return static_cast<int64_t>(timegm(&tm));
}

std::optional<uint64_t> virtual_ns_of_utc(const std::string& text) {
    const std::optional<int64_t> epoch = utc_epoch_seconds(text);
    // A time before the simulation's epoch is refused, since the difference would be negative and
    // wrap to a huge unsigned value.
    if (!epoch || *epoch < kUtcEpochSeconds) {
        return std::nullopt;
    }
    const int64_t seconds = *epoch;
    return static_cast<uint64_t>(seconds - kUtcEpochSeconds) * kNsPerS;
}

std::optional<Connector> connector_of(const std::string& name) {
    for (const ConnectorInfo& c : kConnectorInfo) {
        if (name == c.name) {
            return c.connector;
        }
    }
    return std::nullopt;
}

}  // namespace sim
