// The fuzz targets' own control unit: the platform layer over a scripted FPGA UART, a file
// system held in memory, an LCD and a counted heap, small enough that one input costs
// microseconds. It logs what the system did to it, so that a target can judge the run, and
// itself aborts on every misuse it can see: a register outside the window, more receive bytes
// asked for than are waiting, a free of a block it never handed out, an operation on a
// descriptor that is not open, a lock taken twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input.h"

struct plat_file;
struct plat_mutex;

namespace fuzz {

// Thrown out of a sleep to end a wait that nothing can end any more: no answer is left to
// arrive and none has for kStopAfterNs of virtual time. The system's code catches nothing;
// the target catches it and has the unit release what the stopped code held.
struct Stopped {};

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerS = 1000 * 1000 * 1000;
// Longer than the longest wait that has an end (a full block's 10000 polls of 2 ms).
constexpr uint64_t kStopAfterNs = 30 * kNsPerS;

// One answer of the chip: after `delay` further reads of the receive count it lands in the
// receive FIFO at once (the FIFO keeps at most 1023 bytes).
struct Arrival {
    uint32_t delay = 0;
    Bytes bytes;
};

// What the system did, in order.
struct Event {
    enum class Kind {
        kSend,         // bytes went out on `channel` in one transmit
        kCount,        // a read of the receive count found `size` bytes waiting
        kRead,         // the system took `bytes` from the receive FIFO
        kAlloc,        // an allocation of `size` bytes was handed out
        kAllocFailed,  // an allocation of `size` bytes was refused
        kFileOpened,
        kFileClosed,
        kSeek,   // descriptor `fd` moved to `offset` from `whence`
        kWrite,  // `bytes` written to descriptor `fd`
    };
    explicit Event(Kind k) : kind(k) {}

    Kind kind;
    uint8_t channel = 0;
    Bytes bytes;
    int fd = -1;
    long offset = 0;
    int whence = 0;
    size_t size = 0;
    uint64_t count_reads = 0;  // receive-count reads before this event
    size_t live_blocks = 0;    // heap blocks held when it happened (a new one included)
};

// A file of the unit's file system.
struct File {
    Bytes content;
    bool stat_fails = false;
    bool open_fails = false;
    int64_t claimed_size = -1;  // the size the file system reports, when not the content's
};

class Unit {
  public:
    static Unit& get();

    // A fresh unit: nothing queued, open, held or logged; no allocation fails.
    void reset();

    // ---- FPGA -------------------------------------------------------------------------
    // The register window the system's accesses must go through.
    volatile uint32_t* window();
    // The channel whose receive FIFO the arrivals fill (any other channel stays silent).
    void listen(uint8_t channel) { channel_ = channel; }
    void queue(Arrival arrival) { arrivals_.push_back(std::move(arrival)); }
    uint64_t count_reads() const { return count_reads_; }
    size_t waiting_bytes() const { return rx_fifo_.size(); }

    // ---- Heap, files, LCD -------------------------------------------------------------
    // Allocation k (counted from 0) is refused when bit k of the mask is set.
    void fail_allocations(uint32_t mask) { fail_mask_ = mask; }
    size_t live_blocks() const { return live_.size(); }
    void add_file(const std::string& path, File file) { files_[path] = std::move(file); }
    // A device node (the LCD) that opens as a descriptor.
    void add_device(const std::string& path) { devices_.insert(path); }
    size_t open_files() const { return open_files_.size(); }
    size_t open_descriptors() const { return open_fds_.size(); }
    // What a write to a descriptor returns; its byte count when not set.
    void set_write_result(long result) { write_result_ = result; }
    size_t locks_held() const { return held_.size(); }

    const std::vector<Event>& events() const { return events_; }
    uint64_t now_ns() const { return now_ns_; }

    // Releases what the system still held when it was stopped.
    void release_all();

    // ---- The platform layer lands here ------------------------------------------------
    uint32_t reg_read(volatile uint32_t* window, uint32_t index);
    void reg_write(volatile uint32_t* window, uint32_t index, uint32_t value);
    void sleep_ns(uint64_t ns);
    void* allocate(size_t size);
    void release(void* ptr);
    int open(const char* path);
    int close(int fd);
    long write(int fd, const void* buf, size_t count);
    long lseek(int fd, long offset, int whence);
    long read(int fd);
    int stat_size(const char* path, int64_t* size);
    plat_file* fopen(const char* path, const char* mode);
    size_t fread(void* buf, size_t size, size_t count, plat_file* file);
    int fseek(plat_file* file, long offset, int whence);
    char* fgets(char* buf, int size, plat_file* file);
    int fclose(plat_file* file);
    void lock(plat_mutex* mutex);
    void unlock(plat_mutex* mutex);

  private:
    void log(Event event);
    void check_open(int fd, const char* call) const;
    void on_count_read();

    uint32_t window_[192] = {};
    uint8_t channel_ = 0;
    std::vector<Arrival> arrivals_;
    size_t next_arrival_ = 0;
    Bytes rx_fifo_;
    Bytes rx_out_;  // bytes asked for, handed out a data word at a time
    size_t rx_out_pos_ = 0;
    std::vector<uint32_t> tx_words_[10];  // by channel index
    uint64_t count_reads_ = 0;
    uint64_t now_ns_ = 0;
    uint64_t progress_ns_ = 0;

    uint32_t fail_mask_ = 0;
    uint32_t allocations_ = 0;
    std::set<void*> live_;
    std::map<std::string, File> files_;
    std::set<std::string> devices_;
    std::set<plat_file*> open_files_;
    std::set<int> open_fds_;
    std::optional<long> write_result_;
    std::set<plat_mutex*> held_;
    std::vector<Event> events_;
};

}  // namespace fuzz
