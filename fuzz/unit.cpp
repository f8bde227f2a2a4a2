/*
 * Plays the control unit's hardware and operating system behind the plat_ functions. Data words
 * written to a transmit block gather until its control word turns them into one kSend event.
 * Queued answers land in the receive FIFO on reads of the listened channel's count register, a
 * receive request moves them to rx_out_, and data register reads drain that. Sleeps advance the
 * clock and end a run that waits too long. The events are logged in order for the targets to
 * judge, and since the one unit outlives an input, reset() must run before the next.
 */
#include "unit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "platform/platform.h"

// A buffered file of the unit: its content and the read position.
struct plat_file {
    // Points into the File held by files_, so that entry must stay in place while the handle is
    // open.
    const fuzz::Bytes* content;
    size_t pos;
};

namespace fuzz {

namespace {

constexpr uint32_t kWindowWords = 192;
constexpr uint32_t kStart = 0x80000000u;  // bit 31 of a transmit or receive control word
constexpr uint32_t kCountMask = 0x3FFu;
// The largest count the 10-bit field can show; 1024 waiting bytes would read as 0 through
// kCountMask.
constexpr size_t kRxFifoBytes = 1023;
constexpr uint32_t kNeighbourCount = 0x2A5;
constexpr uint32_t kUnusedCountBits = 0xFC00FC00u;
constexpr uint8_t kTailFill = 0xEE;  // the bytes of a last data word beyond the request
// Larger allocations are refused, as the control unit's few hundred megabytes would.
constexpr size_t kHeapLimit = 64u * 1024 * 1024;
constexpr int kFirstDescriptor = 3;  // 0 to 2 are the process's standard streams

// The FPGA's UART channels in the order of their register blocks.
constexpr uint8_t kChannels[] = {1, 2, 3, 8, 9, 10, 11, 12, 13, 14};
constexpr int kChannelCount = sizeof kChannels;

// Gives -1 for a channel without a register block, such as the 0 that reset() sets; reg_read then
// treats no count register as live.
int channel_index(uint8_t channel) {
    for (int k = 0; k < kChannelCount; ++k) {
        if (kChannels[k] == channel) {
            return k;
        }
    }
    return -1;
}

// Register blocks by channel index k.
uint32_t count_reg(int k) {
    // Two channels share a count register, the even index in the upper half. Channel 8 has index
    // 3, so its count is in register 125 with shift 0.
    return 124 + static_cast<uint32_t>(k) / 2;
}
uint32_t count_shift(int k) {
    return k % 2 == 0 ? 16 : 0;
}
constexpr uint32_t kTxSpaceFirst = 96, kTxSpaceLast = 98;
constexpr uint32_t kTxFirst = 100, kTxLast = 119;  // control 100 + 2k, data 101 + 2k
constexpr uint32_t kRxFirst = 132, kRxLast = 151;  // control 132 + 2k, data 133 + 2k

}  // namespace

Unit& Unit::get() {
    static Unit unit;
    return unit;
}

void Unit::reset() {
    // Comes first so that no open handle is left pointing into files_ when that is cleared.
    release_all();
    std::memset(window_, 0, sizeof window_);
    channel_ = 0;
    arrivals_.clear();
    next_arrival_ = 0;
    rx_fifo_.clear();
    rx_out_.clear();
    rx_out_pos_ = 0;
    for (auto& words : tx_words_) {
        words.clear();
    }
    count_reads_ = 0;
    now_ns_ = 0;
    progress_ns_ = 0;
    fail_mask_ = 0;
    allocations_ = 0;
    files_.clear();
    devices_.clear();
    write_result_.reset();
    events_.clear();
}

// A run cut off by Stopped can leave blocks, files, descriptors and locks behind; dropping them
// here keeps them out of the next input's checks.
void Unit::release_all() {
    for (void* p : live_) {
        std::free(p);
    }
    live_.clear();
    for (plat_file* f : open_files_) {
        delete f;
    }
    open_files_.clear();
    open_fds_.clear();
    held_.clear();
}

// Stamps the event with the state at this moment, so callers change live_ before they log: a
// kAlloc event already counts its own block. The difference between two events' count_reads is the
// number of polls between them.
void Unit::log(Event event) {
    event.count_reads = count_reads_;
    event.live_blocks = live_.size();
    events_.push_back(std::move(event));
}

volatile uint32_t* Unit::window() {
    return window_;
}

// Delays are counted in polls, not time: an arrival with delay 2 lands on the third read. At most
// one arrival lands per read.
void Unit::on_count_read() {
    ++count_reads_;
    if (next_arrival_ >= arrivals_.size()) {
        return;
    }
    // A poll counts as progress while an arrival is outstanding, even if it just shortens a delay.
    // After the last one has landed the mark stays put, and sleep_ns measures the endless wait
    // from there.
    progress_ns_ = now_ns_;
    Arrival& next = arrivals_[next_arrival_];
    if (next.delay > 0) {
        --next.delay;
        return;
    }
    for (uint8_t b : next.bytes) {
        // Bytes that find the FIFO full are lost, as on overflow: with 1020 waiting, an arrival of
        // 10 bytes keeps its first 3.
        if (rx_fifo_.size() < kRxFifoBytes) {
            rx_fifo_.push_back(b);
        }
    }
    ++next_arrival_;
}

uint32_t Unit::reg_read(volatile uint32_t* window, uint32_t index) {
    FUZZ_CHECK(window == window_, "register read through a window that is not mapped");
    FUZZ_CHECK(index < kWindowWords, "read of register %u, outside the window", index);
    const int listened = channel_index(channel_);
    if (listened >= 0 && index == count_reg(listened)) {
        on_count_read();
        const auto waiting = static_cast<uint32_t>(rx_fifo_.size());
        // Polls that find nothing are not logged; they show up in count_reads_ alone.
        if (waiting > 0) {
            Event e{Event::Kind::kCount};
            e.size = waiting;
            log(std::move(e));
        }
        // The other channel's count fills the other half and the unused bits read as ones:
        // only the channel's own 10 bits may count.
        const uint32_t other_shift = 16 - count_shift(listened);
        // With 5 bytes waiting on channel 1 (index 0, shift 16) this gives 0xFC05FEA5, so a caller
        // that forgets the shift or the mask gets a wrong count.
        return (waiting & kCountMask) << count_shift(listened) | kNeighbourCount << other_shift |
               kUnusedCountBits;
    }
    if (index >= kTxSpaceFirst && index <= kTxSpaceLast) {
        return 0xFFFFFFFFu;  // every transmit FIFO empty: 255 bytes free
    }
    if (index >= kTxFirst && index <= kTxLast && index % 2 == 0) {
        return 0;  // transmitter idle
    }
    if (index >= kRxFirst && index <= kRxLast && index % 2 == 1) {
        FUZZ_CHECK(rx_out_pos_ < rx_out_.size(),
                   "receive data register %u read beyond the bytes asked for", index);
        // Bytes are packed most significant first. After a request for 5 bytes the second word
        // holds byte 4 and then EE EE EE, and rx_out_pos_ ends at 8, beyond the size.
        uint32_t word = 0;
        for (int shift = 24; shift >= 0; shift -= 8) {
            const uint8_t b = rx_out_pos_ < rx_out_.size() ? rx_out_[rx_out_pos_] : kTailFill;
            ++rx_out_pos_;
            word |= static_cast<uint32_t>(b) << shift;
        }
        return word;
    }
    // Any other register reads back what was last written to it, or 0 after reset().
    return window_[index];
}

void Unit::reg_write(volatile uint32_t* window, uint32_t index, uint32_t value) {
    FUZZ_CHECK(window == window_, "register write through a window that is not mapped");
    FUZZ_CHECK(index < kWindowWords, "write of register %u, outside the window", index);
    if (index >= kTxFirst && index <= kTxLast) {
        const uint32_t k = (index - kTxFirst) / 2;
        const uint8_t channel = kChannels[k];
        std::vector<uint32_t>& words = tx_words_[k];
        if (index % 2 == 1) {
            // Data words wait here until the control word says how many of their bytes are to go
            // out.
            words.push_back(value);
            return;
        }
        FUZZ_CHECK(value & kStart, "transmit control word 0x%08x without its start bit", value);
        // Nothing but the start bit is removed, so a stray high bit makes n huge and fails the
        // word count check. A frame of 130 bytes needs 33 words.
        const uint32_t n = value & ~kStart;
        FUZZ_CHECK(words.size() == (n + 3) / 4, "a transmit of %u bytes after %zu data words", n,
                   words.size());
        Event e{Event::Kind::kSend};
        e.channel = channel;
        e.bytes.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            // The first byte is in the top of the word: byte 5 is taken from word 1 with a shift
            // of 16.
            e.bytes.push_back(static_cast<uint8_t>(words[i / 4] >> (24 - 8 * (i % 4))));
        }
        // Leftover words would be counted into the next frame and fail its check.
        words.clear();
        log(std::move(e));
        return;
    }
    if (index >= kRxFirst && index <= kRxLast && index % 2 == 0) {
        const uint8_t channel = kChannels[(index - kRxFirst) / 2];
        FUZZ_CHECK(value & kStart, "receive request 0x%08x without its start bit", value);
        // Greater or equal, because reading whole words can carry the position past the end;
        // before the first request both are 0.
        FUZZ_CHECK(rx_out_pos_ >= rx_out_.size(), "a receive request before the last was read");
        const uint32_t n = value & kCountMask;
        // Bytes arrive on the listened channel alone, so on another channel no request above 0
        // bytes passes.
        const size_t waiting = channel == channel_ ? rx_fifo_.size() : 0;
        FUZZ_CHECK(n <= waiting, "%u bytes asked for on channel %u, %zu waiting", n, channel,
                   waiting);
        // The bytes leave the FIFO at the request, so the next count no longer includes them even
        // if they have not been read yet.
        rx_out_.assign(rx_fifo_.begin(), rx_fifo_.begin() + n);
        rx_fifo_.erase(rx_fifo_.begin(), rx_fifo_.begin() + n);
        rx_out_pos_ = 0;
        Event e{Event::Kind::kRead};
        e.channel = channel;
        e.bytes = rx_out_;
        log(std::move(e));
        return;
    }
    window_[index] = value;
}

// Time moves with sleeps and not with register reads, so a loop that never sleeps does not reach
// the stop. The exception unwinds through the code under fuzzing, which has no say in it.
void Unit::sleep_ns(uint64_t ns) {
    now_ns_ += ns;
    if (now_ns_ - progress_ns_ > kStopAfterNs) {
        throw Stopped{};
    }
}

void* Unit::allocate(size_t size) {
    // Refused allocations are numbered too. Bit k of the mask refuses allocation k, counted from
    // 0: a mask of 4 refuses the third. The test for k < 32 keeps the shift within 32 bits.
    const uint32_t k = allocations_++;
    Event e{Event::Kind::kAlloc};
    e.size = size;
    if ((k < 32 && (fail_mask_ >> k & 1u) != 0) || size > kHeapLimit) {
        e.kind = Event::Kind::kAllocFailed;
        log(std::move(e));
        return nullptr;
    }
    void* p = std::malloc(size);
    // A null here is the host's failure and not a simulated refusal, so it must not reach the
    // system as one.
    FUZZ_CHECK(p != nullptr, "the fuzz host is out of memory");
    live_.insert(p);
    log(std::move(e));
    return p;
}

void Unit::release(void* ptr) {
    if (ptr == nullptr) {
        return;
    }
    // Taking the pointer out of live_ before freeing it catches a second free and a foreign
    // pointer alike.
    FUZZ_CHECK(live_.erase(ptr) == 1, "free of %p, which the heap did not hand out", ptr);
    std::free(ptr);
}

void Unit::check_open(int fd, const char* call) const {
    FUZZ_CHECK(open_fds_.count(fd) == 1, "%s on descriptor %d, which is not open", call, fd);
}

int Unit::open(const char* path) {
    if (devices_.count(path) == 0) {
        return -1;
    }
    // Hands out the lowest free descriptor, as POSIX does, so a closed number is soon used again.
    int fd = kFirstDescriptor;
    while (open_fds_.count(fd) != 0) {
        ++fd;
    }
    open_fds_.insert(fd);
    return fd;
}

int Unit::close(int fd) {
    check_open(fd, "close");
    open_fds_.erase(fd);
    return 0;
}

long Unit::write(int fd, const void* buf, size_t count) {
    check_open(fd, "write");
    Event e{Event::Kind::kWrite};
    e.fd = fd;
    const auto* p = static_cast<const uint8_t*>(buf);
    e.bytes.assign(p, p + count);
    log(std::move(e));
    // A set write_result_ replaces the returned count, while the event still holds the whole
    // buffer.
    return write_result_.value_or(static_cast<long>(count));
}

long Unit::lseek(int fd, long offset, int whence) {
    check_open(fd, "lseek");
    Event e{Event::Kind::kSeek};
    e.fd = fd;
    e.offset = offset;
    e.whence = whence;
    log(std::move(e));
    // No position is kept; the event is the record of the seek.
    return whence == SEEK_SET ? offset : 0;
}

long Unit::read(int fd) {
    check_open(fd, "read");
    // Reads as end of file, and the caller's buffer stays untouched.
    return 0;
}

int Unit::stat_size(const char* path, int64_t* size) {
    auto it = files_.find(path);
    if (it == files_.end() || it->second.stat_fails) {
        return -1;
    }
    // A claimed size of 0 or more overrides the real one, which lets a file be shorter than its
    // stated size. On failure the caller's size is not written.
    const File& f = it->second;
    *size = f.claimed_size >= 0 ? f.claimed_size : static_cast<int64_t>(f.content.size());
    return 0;
}

plat_file* Unit::fopen(const char* path, const char* mode) {
    FUZZ_CHECK(mode[0] == 'r' && std::strchr(mode, '+') == nullptr,
               "%s opened with mode \"%s\"; the system only reads files", path, mode);
    auto it = files_.find(path);
    if (it == files_.end() || it->second.open_fails) {
        // A refused open leaves no event, so a target sees it by the absence of kFileOpened.
        return nullptr;
    }
    auto* f = new plat_file{&it->second.content, 0};
    open_files_.insert(f);
    log(Event{Event::Kind::kFileOpened});
    return f;
}

size_t Unit::fread(void* buf, size_t size, size_t count, plat_file* file) {
    FUZZ_CHECK(open_files_.count(file) == 1, "fread of a file that is not open");
    // The zero tests also keep the division at the end from dividing by 0.
    if (size == 0 || count == 0 || file->pos >= file->content->size()) {
        return 0;
    }
    const size_t left = file->content->size() - file->pos;
    const size_t want = size * count;
    const size_t n = want < left ? want : left;
    std::memcpy(buf, file->content->data() + file->pos, n);
    file->pos += n;
    // Counts whole items, though a partial one is copied and passed over as well: with 10 bytes
    // left, 3 items of 4 bytes copy 10 and return 2.
    return n / size;
}

int Unit::fseek(plat_file* file, long offset, int whence) {
    FUZZ_CHECK(open_files_.count(file) == 1, "fseek of a file that is not open");
    long base = 0;
    if (whence == SEEK_CUR) {
        base = static_cast<long>(file->pos);
    } else if (whence == SEEK_END) {
        base = static_cast<long>(file->content->size());
    }
    // A target before the start fails and leaves the position alone; one beyond the end is
    // accepted, and reads from there return 0.
    if (base + offset < 0) {
        return -1;
    }
    file->pos = static_cast<size_t>(base + offset);
    return 0;
}

char* Unit::fgets(char* buf, int size, plat_file* file) {
    FUZZ_CHECK(open_files_.count(file) == 1, "fgets of a file that is not open");
    if (size <= 0) {
        return nullptr;
    }
    const Bytes& content = *file->content;
    int used = 0;
    // Keeps one byte of the buffer for the terminating zero; the newline that ends a line is
    // stored.
    while (used < size - 1 && file->pos < content.size()) {
        const char c = static_cast<char>(content[file->pos++]);
        buf[used++] = c;
        if (c == '\n') {
            break;
        }
    }
    if (used == 0) {
        return nullptr;
    }
    buf[used] = '\0';
    return buf;
}

int Unit::fclose(plat_file* file) {
    // Erasing first proves the handle is open before it is deleted, so a second fclose is
    // reported.
    FUZZ_CHECK(open_files_.erase(file) == 1, "fclose of a file that is not open");
    delete file;
    log(Event{Event::Kind::kFileClosed});
    return 0;
}

void Unit::lock(plat_mutex* mutex) {
    // The code runs on one thread, so a mutex already in held_ could never be released by another
    // holder.
    FUZZ_CHECK(held_.insert(mutex).second, "a lock taken again by the thread that holds it");
}

void Unit::unlock(plat_mutex* mutex) {
    FUZZ_CHECK(held_.erase(mutex) == 1, "a lock released that is not held");
}

}  // namespace fuzz

// ---- The platform layer -----------------------------------------------------------------

using fuzz::Unit;

int plat_open(const char* path, int /*flags*/) {
    // The flags are dropped: whether the open succeeds depends on the path alone.
    return Unit::get().open(path);
}
int plat_close(int fd) {
    return Unit::get().close(fd);
}
long plat_read(int fd, void* /*buf*/, size_t /*count*/) {
    return Unit::get().read(fd);
}
long plat_write(int fd, const void* buf, size_t count) {
    return Unit::get().write(fd, buf, count);
}
long plat_lseek(int fd, long offset, int whence) {
    return Unit::get().lseek(fd, offset, whence);
}

void* plat_mmap(int /*fd*/, size_t /*length*/) {
    FUZZ_CHECK(false, "the targets map nothing: their window is set up directly");
    return PLAT_MAP_FAILED;
}
int plat_munmap(void* /*addr*/, size_t /*length*/) {
    FUZZ_CHECK(false, "the targets map nothing: their window is set up directly");
    return -1;
}
int plat_stat_size(const char* path, int64_t* size) {
    return Unit::get().stat_size(path, size);
}

plat_file* plat_fopen(const char* path, const char* mode) {
    return Unit::get().fopen(path, mode);
}
size_t plat_fread(void* buf, size_t size, size_t count, plat_file* file) {
    return Unit::get().fread(buf, size, count, file);
}
int plat_fseek(plat_file* file, long offset, int whence) {
    return Unit::get().fseek(file, offset, whence);
}
char* plat_fgets(char* buf, int size, plat_file* file) {
    return Unit::get().fgets(buf, size, file);
}
int plat_fclose(plat_file* file) {
    return Unit::get().fclose(file);
}

uint32_t plat_reg_read(volatile uint32_t* window, uint32_t index) {
    return Unit::get().reg_read(window, index);
}
void plat_reg_write(volatile uint32_t* window, uint32_t index, uint32_t value) {
    Unit::get().reg_write(window, index, value);
}

void plat_usleep(uint32_t microseconds) {
    // Widened before the multiplication: 5,000,000 microseconds are 5,000,000,000 ns, more than 32
    // bits hold.
    Unit::get().sleep_ns(uint64_t{microseconds} * fuzz::kNsPerUs);
}
void plat_sleep(uint32_t seconds) {
    Unit::get().sleep_ns(uint64_t{seconds} * fuzz::kNsPerS);
}

// The targets' code reads the clock for its bounded waits; the rest of a program's outside
// (host, wall time, result file, standard error, signals) is never reached by it.
uint64_t plat_monotonic_ns() {
    return Unit::get().now_ns();
}
int64_t plat_utc_seconds() {
    FUZZ_CHECK(false, "the code under fuzzing reads no wall time");
    return 0;
}
int plat_host_name(char* /*buf*/, size_t /*size*/) {
    FUZZ_CHECK(false, "the code under fuzzing asks for no host name");
    return -1;
}
int plat_write_file_atomic(const char* /*path*/, const void* /*data*/, size_t /*size*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes no result file");
    return -1;
}
int plat_remove_output_file(const char* /*path*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes no result file");
    return -1;
}
int plat_append_file_synced(const char* /*path*/, const void* /*data*/, size_t /*size*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes no log");
    return -1;
}
int plat_check_log_path(const char* /*path*/, char* /*why*/, size_t /*size*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes no log");
    return -1;
}
int plat_check_output_path(const char* /*path*/, char* /*why*/, size_t /*size*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes no result file");
    return -1;
}
bool plat_same_output_file(const char* /*a*/, const char* /*b*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes no result file");
    return false;
}
int plat_lock_unit(const char* /*record*/, char* /*holder*/, size_t /*size*/) {
    FUZZ_CHECK(false, "the code under fuzzing takes no unit lock");
    return -1;
}
int plat_read_host_file(const char* /*path*/, char* /*buf*/, size_t /*size*/, size_t* /*length*/) {
    // Answers as if the file did not exist instead of failing a check, so a caller may ask and
    // carry on.
    errno = ENOENT;
    return -1;
}
int plat_set_aside_file(const char* /*path*/, const char* /*suffix*/) {
    return -1;
}
const char* plat_state_folder() {
    return nullptr;
}
const char* plat_unit_lock_path() {
    return "";
}
int plat_process_id() {
    return 1;
}
bool plat_stderr_is_terminal() {
    return false;
}
void plat_stderr_write(const char* /*text*/) {
    FUZZ_CHECK(false, "the code under fuzzing writes nothing to standard error");
}
void plat_on_stop_signal(int (* /*handler*/)(int signal_number)) {
    FUZZ_CHECK(false, "the code under fuzzing takes no signal");
}

void* plat_malloc(size_t size) {
    // Goes through the unit so that the failure mask applies and the block is tracked until
    // plat_free.
    return Unit::get().allocate(size);
}
void plat_free(void* ptr) {
    Unit::get().release(ptr);
}

void plat_mutex_lock(plat_mutex* mutex) {
    Unit::get().lock(mutex);
}
void plat_mutex_unlock(plat_mutex* mutex) {
    Unit::get().unlock(mutex);
}

int plat_thread_start(plat_thread* /*thread*/, void* (* /*fn*/)(void*), void* /*arg*/) {
    // The lock checks and the shared state of Unit rely on a single thread.
    FUZZ_CHECK(false, "the code under fuzzing starts no thread");
    return -1;
}
int plat_thread_join(plat_thread* /*thread*/) {
    FUZZ_CHECK(false, "the code under fuzzing starts no thread");
    return -1;
}
void plat_exit(int status) {
    FUZZ_CHECK(false, "the code under fuzzing ended the program with status %d", status);
    // Keeps this from returning to a caller that takes the exit as final.
    std::abort();
}
