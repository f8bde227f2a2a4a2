/*
 * Answers the file and device calls of a simulated program out of memory. A fixed table turns a
 * path into a node, the scenario decides whether that node exists and of what kind it is, and a
 * table of descriptors carries node, flags and position from open to close. Calls on a descriptor
 * look it up first, fail with EBADF when it is unknown, and then branch on the node. Streams are
 * handles over the same descriptors. Frames and LED changes are stored with the clock's time as
 * they are written. Ordinary failures set errno, while a wait or loop without end and the use of a
 * dead stream throw Stopped.
 */
#include "hw/devices.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "sched/clock.h"

namespace sim {

namespace {

// Room for 192 registers of four bytes. mmap refuses a longer request, and munmap wants exactly
// this length.
constexpr size_t kWindowBytes = 768;
constexpr size_t kFpgaMemBytes = 16u * 1024 * 1024;

struct Path {
    std::string_view path;
    Node node;
};
// Paths match by their whole text, so another spelling of the same path, such as one with a
// doubled slash, finds nothing.
constexpr Path kPaths[] = {
    {"/dev/axi_fpga_dev", Node::kFpgaWindow},
    {"/dev/fpga_mem", Node::kFpgaMem},
    {"/dev/quarvel-lcd", Node::kLcd},
    {"/sys/class/gpio/gpio37/value", Node::kRedLed},
    {"/sys/class/gpio/gpio38/value", Node::kGreenLed},
    {"/sys/class/gpio/gpio51/value", Node::kKey},
    {"/usr/bin/tq7251_v3.bin", Node::kFirmware},
    {"/usr/bin/Config.ini", Node::kConfig},
};

// Where the mappings are placed when that address is free, so that the addresses the
// system prints are the same on every run.
constexpr uintptr_t kWindowAddress = 0x76fff000u;
constexpr uintptr_t kFpgaMemAddress = 0x75e00000u;

// Address space that faults on any touch: the system reaches the window only through the
// platform layer, and nothing reads the FPGA memory, so a stray access shows as a crash.
void* reserve(uintptr_t where, size_t length) {
    // Without MAP_FIXED the address is only a hint: if it is taken, the kernel chooses another
    // place instead of replacing what is mapped there.
    void* p = ::mmap(reinterpret_cast<void*>(where), length, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Sets errno and gives -1 in one expression, so that a call can return its failure directly.
int fail(int error) {
    errno = error;
    return -1;
}

bool standard_node(Node node) {
    return node == Node::kStandardInput || node == Node::kStandardOutput ||
           node == Node::kStandardError;
}

}  // namespace

// Both arguments are kept as references, so the scenario and the clock must outlive this object.
Devices::Devices(const Scenario& scenario, const Clock& clock)
    : scenario_(scenario), clock_(clock), key_presses_(scenario.key_presses) {
    // key_level searches this list by bisection, which needs it in ascending order.
    std::sort(key_presses_.begin(), key_presses_.end());
    if (scenario.config) {
        config_.assign(scenario.config->begin(), scenario.config->end());
    }
    // Numbers 0 to 2 are taken from the start, so the program's first open gets 3 unless it has
    // closed one of them.
    fds_[0] = Open{Node::kStandardInput, O_RDONLY};
    fds_[1] = Open{Node::kStandardOutput, O_WRONLY};
    fds_[2] = Open{Node::kStandardError, O_WRONLY};
}

char Devices::key_level() const {
    // The last press that began at or before now holds the key down for kKeyPressNs.
    const uint64_t now = clock_.now_ns();
    // Finds the first press later than now, so the one before it began at or before now. The press
    // covers its first instant but not its end: one at 1000 holds the key from 1000 up to, but not
    // including, 1000 + kKeyPressNs.
    auto next = std::upper_bound(key_presses_.begin(), key_presses_.end(), now);
    if (next != key_presses_.begin() && now - *std::prev(next) < kKeyPressNs) {
        return kKeyPressed;
    }
    return key_level_;
}

// Goes by the node and not by the number: once the program has closed descriptor 0, its next file
// gets that number and has to count.
size_t Devices::open_count() const {
    size_t n = 0;
    for (const auto& [fd, open] : fds_) {
        n += standard_node(open.node) ? 0 : 1;
    }
    return n;
}

// The counters live apart from the descriptor table, so they survive the close of the descriptor.
// Null means that the node is no standard stream, which lets callers test and count in one step.
StandardUse* Devices::standard(Node node) {
    switch (node) {
        case Node::kStandardInput:
            return &standard_use_[0];
        case Node::kStandardOutput:
            return &standard_use_[1];
        case Node::kStandardError:
            return &standard_use_[2];
        default:
            return nullptr;
    }
}

// Only mappings that are still in place are released: munmap sets the member back to null when the
// program has done it already.
Devices::~Devices() {
    if (window_ != nullptr) {
        ::munmap(const_cast<uint32_t*>(window_), kWindowBytes);
    }
    if (fpga_mem_ != nullptr) {
        ::munmap(fpga_mem_, kFpgaMemBytes);
    }
}

std::optional<Node> Devices::lookup(const char* path) const {
    for (const Path& p : kPaths) {
        if (p.path == path) {
            return p.node;
        }
    }
    return std::nullopt;
}

// Devices are there unless the scenario lists them as missing; the two files are there only when
// the scenario supplies their contents.
bool Devices::exists(Node node) const {
    const auto& missing = scenario_.missing;
    switch (node) {
        case Node::kFpgaWindow:
            return !missing.count(Device::kFpga);
        case Node::kFpgaMem:
            return !missing.count(Device::kFpgaMem);
        case Node::kLcd:
            return !missing.count(Device::kLcd);
        case Node::kRedLed:
            return !missing.count(Device::kRedLed);
        case Node::kGreenLed:
            return !missing.count(Device::kGreenLed);
        case Node::kKey:
            return !missing.count(Device::kKey);
        case Node::kFirmware:
            return scenario_.firmware.has_value();
        case Node::kConfig:
            return scenario_.config.has_value();
        case Node::kStandardInput:
        case Node::kStandardOutput:
        case Node::kStandardError:
            return true;
    }
    return false;
}

// Doesn't look at the node's kind: a firmware path that is a directory, a FIFO or a device still
// gives the scenario's bytes, so read and stat_size sort out the kind first. The vector stays
// owned by the scenario or by this object.
const std::vector<uint8_t>* Devices::file_contents(Node node) const {
    if (!exists(node)) {
        return nullptr;
    }
    if (node == Node::kFirmware) {
        return &*scenario_.firmware;  // read in place: an image is not copied
    }
    if (node == Node::kConfig) {
        return &config_;
    }
    return nullptr;
}

// Only the firmware path can change its kind with the scenario. The standard streams fall under
// the default and count as devices.
FileKind Devices::node_kind(Node node) const {
    switch (node) {
        case Node::kFirmware:
            return scenario_.firmware_kind;
        case Node::kConfig:
            return FileKind::kRegular;
        default:
            return FileKind::kDevice;
    }
}

std::optional<FileKind> Devices::kind(const char* path) const {
    auto node = lookup(path);
    if (!node || !exists(*node)) {
        errno = ENOENT;
        return std::nullopt;
    }
    return node_kind(*node);
}

std::optional<FileKind> Devices::fd_kind(int fd) const {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return std::nullopt;
    }
    return node_kind(it->second.node);
}

// Checks run in a fixed order that decides which error the program sees: existence, then the kind,
// then the access mode. No descriptor is used up by an open that fails.
int Devices::open(const char* path, int flags) {
    auto node = lookup(path);
    if (!node || !exists(*node)) {
        return fail(ENOENT);
    }
    const FileKind node_kind_now = node_kind(*node);
    if (node_kind_now == FileKind::kFifo && (flags & O_NONBLOCK) == 0) {
        // The kernel would block this open until a writer comes, and none ever does.
        throw Stopped{Stopped::Reason::kWatchdog,
                      std::string("opened the FIFO ") + path +
                          " without O_NONBLOCK: the open waits for a writer without end"};
    }
    if (node_kind_now == FileKind::kDirectory && (flags & O_ACCMODE) != O_RDONLY) {
        return fail(EISDIR);
    }
    // The access mode is a small number and not a set of bits, so it is masked out and compared.
    // O_RDWR differs from both others and makes reads and writes true together, which is why an
    // LED opened for both is refused below.
    const int access = flags & O_ACCMODE;
    const bool writes = access != O_RDONLY;
    const bool reads = access != O_WRONLY;
    if ((*node == Node::kRedLed || *node == Node::kGreenLed) && reads) {
        return fail(EACCES);  // the LED value files are opened for writing
    }
    if ((*node == Node::kKey || *node == Node::kFirmware || *node == Node::kConfig) && writes) {
        return fail(EACCES);
    }
    int fd = 0;  // the lowest free descriptor, as the kernel hands them out
    while (fds_.count(fd)) {
        ++fd;
    }
    // The flags are kept because read and write check the access mode on each call. The position
    // starts at 0 and belongs to this descriptor alone.
    fds_[fd] = Open{*node, flags};
    return fd;
}

plat_file* Devices::fopen(const char* path, int flags) {
    const int fd = open(path, flags);
    if (fd < 0) {
        return nullptr;
    }
    // The raw pointer is taken before the move, since it serves both as the key of the map and as
    // the handle given out.
    auto file = std::make_unique<plat_file>(plat_file{fd});
    plat_file* handle = file.get();
    streams_[handle] = std::move(file);
    return handle;
}

int Devices::stream_fd(const plat_file* file) const {
    // Searches by the pointer's value without following it, so a handle that was already closed is
    // caught before its memory is touched.
    if (streams_.count(file) == 0) {
        throw Stopped{Stopped::Reason::kCrash, "use of a file stream that is not open"};
    }
    return file->fd;
}

int Devices::fclose(plat_file* file) {
    // The number is copied out first, because the erase frees the object that holds it.
    const int fd = stream_fd(file);
    streams_.erase(file);
    return close(fd);
}

int Devices::close(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        return fail(EBADF);
    }
    if (StandardUse* use = standard(it->second.node)) {
        ++use->closes;
    }
    fds_.erase(it);
    return 0;
}

// Sorts out the standard streams, then the kinds that have no contents, and only then copies bytes
// from the position on.
long Devices::read(int fd, void* buf, size_t count) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        return fail(EBADF);
    }
    StandardUse* use = standard(it->second.node);
    // Counted ahead of the access check, so a refused read of a standard stream shows up in the
    // counts too.
    if (use != nullptr) {
        ++use->reads;
    }
    if ((it->second.flags & O_ACCMODE) == O_WRONLY) {
        return fail(EBADF);
    }
    if (use != nullptr) {
        return 0;  // the programs run with nothing on their input
    }
    Open& f = it->second;
    switch (node_kind(f.node)) {
        case FileKind::kDirectory:
            return fail(EISDIR);
        case FileKind::kFifo:
            return 0;  // no writer: the end at once
        case FileKind::kDevice:
            if (f.node == Node::kFirmware) {
                // Zeros without end; a reader that takes more than any image can be has
                // fallen into a loop that never ends.
                device_bytes_read_ += count;
                // A total of one byte past the limit is still served. The total runs over every
                // descriptor on the firmware's path and isn't reset by close.
                if (device_bytes_read_ > kMaxFirmwareBytes + 1) {
                    throw Stopped{Stopped::Reason::kWatchdog,
                                  "read more than " + std::to_string(kMaxFirmwareBytes) +
                                      " bytes from the device node at the firmware's path"};
                }
                std::memset(buf, 0, count);
                return static_cast<long>(count);
            }
            break;
        case FileKind::kRegular:
            break;
    }
    std::vector<uint8_t> key;
    const std::vector<uint8_t>* content = file_contents(f.node);
    if (f.node == Node::kKey) {
        // The level is sampled on each call, but the position still applies: two one-byte reads
        // give the level and the newline, a third gives 0, and a seek back to 0 is needed to see
        // the key again.
        key = {static_cast<uint8_t>(key_level()), '\n'};
        content = &key;
    }
    if (content == nullptr) {
        return fail(EINVAL);  // the devices give nothing to read
    }
    // lseek may have moved past the end. Without this test the subtraction below would wrap round
    // to a huge size.
    if (f.pos >= static_cast<long>(content->size())) {
        return 0;
    }
    // With 10 bytes of content, position 8 and a count of 4, this gives 2.
    const size_t n = std::min(count, content->size() - static_cast<size_t>(f.pos));
    std::memcpy(buf, content->data() + f.pos, n);
    f.pos += static_cast<long>(n);
    return static_cast<long>(n);
}

long Devices::write(int fd, const void* buf, size_t count) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        return fail(EBADF);
    }
    if (StandardUse* use = standard(it->second.node)) {
        ++use->writes;
    }
    if ((it->second.flags & O_ACCMODE) == O_RDONLY) {
        return fail(EBADF);
    }
    Open& f = it->second;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    switch (f.node) {
        case Node::kStandardOutput:
        case Node::kStandardError:
            // After what the program printed through standard output's stream, in order.
            std::fflush(stdout);
            // Chosen by the node, so the bytes reach the simulator's own output or error whatever
            // number the program used.
            return ::write(f.node == Node::kStandardOutput ? 1 : 2, buf, count);
        case Node::kLcd:
            // The LCD takes one whole frame at offset 0; its position does not move.
            ++lcd_writes_;
            // A refused write has already been counted in lcd_writes_, so that count can exceed
            // the number of frames.
            if (f.pos != 0 || count != kLcdFrameBytes) {
                return fail(EINVAL);
            }
            lcd_frames_.emplace_back();
            std::memcpy(lcd_frames_.back().data(), bytes, kLcdFrameBytes);
            lcd_frame_times_.push_back(clock_.now_ns());
            return static_cast<long>(count);
        case Node::kRedLed:
        case Node::kGreenLed:
            if (count > 0) {
                std::optional<char>& led = f.node == Node::kRedLed ? red_led_ : green_led_;
                // Only the last byte of a write counts: the characters 0 and 1 in one write leave
                // 1, with at most one recorded change.
                const char value = static_cast<char>(bytes[count - 1]);
                // An LED never written holds no value and so differs from any character, which
                // makes its first write a change.
                if (led != value) {
                    led = value;
                    led_changes_.push_back({clock_.now_ns(), red_led_, green_led_});
                }
            }
            return static_cast<long>(count);
        // Only the two FPGA nodes get this far; the key, the two files and standard input are open
        // for reading only and failed above.
        default:
            return fail(EINVAL);
    }
}

long Devices::lseek(int fd, long offset, int whence) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        return fail(EBADF);
    }
    if (StandardUse* use = standard(it->second.node)) {
        ++use->seeks;
        return fail(ESPIPE);  // a terminal or a pipe
    }
    Open& f = it->second;
    long base = 0;
    if (whence == SEEK_CUR) {
        base = f.pos;
    } else if (whence == SEEK_END) {
        // Nodes without contents count from 0 here. For a file of 100 bytes, an offset of -10 from
        // the end gives 90.
        const auto* content = file_contents(f.node);
        base = content ? static_cast<long>(content->size()) : 0;
    } else if (whence != SEEK_SET) {
        return fail(EINVAL);
    }
    // A negative result leaves the old position in place. One past the end is accepted, and read
    // then reports the end.
    if (base + offset < 0) {
        return fail(EINVAL);
    }
    f.pos = base + offset;
    return f.pos;
}

void* Devices::mmap(int fd, size_t length) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) {
        errno = EBADF;
        return MAP_FAILED;
    }
    // The scenario can let a device open and still refuse its mapping, which is a different
    // failure from a missing device.
    const bool refused = (it->second.node == Node::kFpgaWindow &&
                          scenario_.unmappable.count(Device::kFpga)) ||
                         (it->second.node == Node::kFpgaMem &&
                          scenario_.unmappable.count(Device::kFpgaMem));
    if (refused) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    // One mapping of each node at a time: a second request, while the first is in place, falls
    // through to EINVAL. A shorter request still reserves the full size.
    if (it->second.node == Node::kFpgaWindow && length <= kWindowBytes && window_ == nullptr) {
        window_ = static_cast<volatile uint32_t*>(reserve(kWindowAddress, kWindowBytes));
        return const_cast<uint32_t*>(window_);
    }
    if (it->second.node == Node::kFpgaMem && length <= kFpgaMemBytes && fpga_mem_ == nullptr) {
        fpga_mem_ = reserve(kFpgaMemAddress, kFpgaMemBytes);
        return fpga_mem_;
    }
    errno = EINVAL;
    return MAP_FAILED;
}

int Devices::munmap(void* addr, size_t length) {
    if (addr != nullptr && addr == const_cast<uint32_t*>(window_) && length == kWindowBytes) {
        ::munmap(addr, kWindowBytes);
        // Null lets a later mmap place the window again and keeps the destructor from unmapping it
        // twice.
        window_ = nullptr;
        return 0;
    }
    if (addr != nullptr && addr == fpga_mem_ && length == kFpgaMemBytes) {
        ::munmap(addr, kFpgaMemBytes);
        fpga_mem_ = nullptr;
        return 0;
    }
    return fail(EINVAL);
}

int Devices::stat_size(const char* path, int64_t* size) const {
    auto node = lookup(path);
    if (!node || !exists(*node)) {
        return fail(ENOENT);
    }
    if (node_kind(*node) != FileKind::kRegular) {
        *size = node_kind(*node) == FileKind::kDirectory ? 4096 : 0;  // as stat shows them
        return 0;
    }
    const auto* content = file_contents(*node);
    *size = content ? static_cast<int64_t>(content->size()) : 0;
    // Makes the reported size larger than what read delivers: with 1000 bytes of content and a
    // shortfall of 24, this says 1024 and reading ends after 1000.
    if (*node == Node::kFirmware) {
        *size += static_cast<int64_t>(scenario_.firmware_short_by);
    }
    return 0;
}

}  // namespace sim
