#define FUSE_USE_VERSION 35
#include "VelmoraFUSE/FUSEVolume.h"

#include "VelmoraCore/Task.h"
#include "VelmoraFUSE/FUSEMounts.h"

#include <fuse_lowlevel.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <shared_mutex>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora {

const char* FUSEVolumeError::what() const noexcept {
    return code_ == Code::sessionFailed ? "FUSE session failed" : "FUSE mount failed";
}

/// The part of a volume that libfuse points at and every request task holds: the operations, the
/// requests in flight, and the gate that keeps replies away from a session being torn down.
struct FUSEVolume::Core : std::enable_shared_from_this<Core> {
    Core(const Executor& queue, std::shared_ptr<NFSFileSource> source, std::uint32_t uid, std::uint32_t gid,
         const RedactingLogger& log)
        : executor(queue), ops(std::move(source), std::make_shared<FUSEInodes>(), uid, gid, log),
          requests(queue), logger(log) {}

    const Executor executor;
    FUSEOperations ops;
    TaskGroup requests;
    const RedactingLogger logger;

    std::mutex flightMutex;
    std::condition_variable flightChanged;
    std::size_t inFlight = 0; // guarded by flightMutex
    bool stopping = false;    // guarded by flightMutex

    std::shared_mutex gate;
    fuse_session* live = nullptr; // replies go out only while set; guarded by gate
    std::mutex orphansMutex;
    std::vector<fuse_req_t> orphans; // requests that came too late to be answered; guarded by orphansMutex

    /// Sends `reply` for `req`, unless the session is being torn down: then the request waits in
    /// `orphans` until the way to the kernel is closed for good, and is released then.
    void send(fuse_req_t req, const FUSEReply& reply, const fuse_file_info* info) {
        std::shared_lock lock(gate);
        if (!live) {
            std::lock_guard orphanLock(orphansMutex);
            orphans.push_back(req);
            return;
        }
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, FUSEReply::Error>) {
                    fuse_reply_err(req, value.code);
                } else if constexpr (std::is_same_v<T, FUSEReply::Entry>) {
                    const auto entry = entryParam(value);
                    fuse_reply_entry(req, &entry);
                } else if constexpr (std::is_same_v<T, FUSEReply::Attr>) {
                    fuse_reply_attr(req, &value.attr, FUSEOperations::cacheSeconds);
                } else if constexpr (std::is_same_v<T, FUSEReply::Buffer>) {
                    const auto bytes = value.bytes();
                    fuse_reply_buf(req, reinterpret_cast<const char*>(bytes.data()), bytes.size());
                } else if constexpr (std::is_same_v<T, FUSEReply::Written>) {
                    fuse_reply_write(req, value.size);
                } else if constexpr (std::is_same_v<T, FUSEReply::Statfs>) {
                    fuse_reply_statfs(req, &value.stats);
                } else if constexpr (std::is_same_v<T, FUSEReply::Created>) {
                    const auto entry = entryParam(value.entry);
                    fuse_reply_create(req, &entry, info);
                }
            },
            reply.value);
    }

    static fuse_entry_param entryParam(const FUSEReply::Entry& value) {
        fuse_entry_param entry{};
        entry.ino = value.ino;
        entry.generation = 0;
        entry.attr = value.attr;
        entry.attr_timeout = FUSEOperations::cacheSeconds;
        entry.entry_timeout = FUSEOperations::cacheSeconds;
        return entry;
    }

    /// Runs `work` as a task of its own and replies with its outcome. Called on the loop thread; a
    /// volume that is stopping refuses at once.
    /// Sends an error from the loop thread, unless the session is being torn down.
    void refuse(fuse_req_t req, int code) { send(req, FUSEReply{FUSEReply::Error{code}}, nullptr); }

    /// Runs `work` as a task of its own and replies with its outcome. Called on the loop thread; a
    /// volume that is stopping refuses at once.
    template <class Work>
    void start(fuse_req_t req, Work work, std::optional<fuse_file_info> info = std::nullopt) {
        bool refused = false;
        {
            std::lock_guard lock(flightMutex);
            refused = stopping;
            if (!refused) ++inFlight;
        }
        if (refused) {
            refuse(req, ENOTCONN);
            return;
        }
        auto body = [self = shared_from_this(), req, work = std::move(work),
                     info]() mutable -> Awaitable<void> {
            FUSEReply reply;
            try {
                reply = co_await work();
            } catch (...) {
                reply = FUSEReply{FUSEReply::Error{FUSEOperations::errnoOf(std::current_exception())}};
            }
            self->send(req, reply, info ? &*info : nullptr);
            self->finished();
        };
        requests.spawn(std::move(body));
    }

    void finished() {
        std::lock_guard lock(flightMutex);
        --inFlight;
        flightChanged.notify_all();
    }
};

namespace {

FUSEVolume::Core& coreOf(fuse_req_t req) {
    return *static_cast<FUSEVolume::Core*>(fuse_req_userdata(req));
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& core = coreOf(req);
    core.start(req,
               [ops = &core.ops, parent, name = std::string(name)]() { return ops->lookup(parent, name); });
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    coreOf(req).ops.forget(ino, nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& core = coreOf(req);
    core.start(req, [ops = &core.ops, ino]() { return ops->getattr(ino); });
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    auto& core = coreOf(req);
    std::optional<std::uint64_t> size;
    if ((toSet & FUSE_SET_ATTR_SIZE) && attr) {
        if (attr->st_size < 0) {
            core.refuse(req, EINVAL);
            return;
        }
        size = static_cast<std::uint64_t>(attr->st_size);
    }
    core.start(req, [ops = &core.ops, ino, size]() { return ops->setattr(ino, size); });
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
    auto& core = coreOf(req);
    core.start(req,
               [ops = &core.ops, parent, name = std::string(name)]() { return ops->mkdir(parent, name); });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& core = coreOf(req);
    core.start(req,
               [ops = &core.ops, parent, name = std::string(name)]() { return ops->unlink(parent, name); });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto& core = coreOf(req);
    core.start(req,
               [ops = &core.ops, parent, name = std::string(name)]() { return ops->rmdir(parent, name); });
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    auto& core = coreOf(req);
    core.start(req,
               [ops = &core.ops, parent, name = std::string(name), newParent, newName = std::string(newName),
                flags]() { return ops->rename(parent, name, newParent, newName, flags); });
}

/// Marks a handle through which its file can be written (in the handle's `fh`, which libfuse hands
/// back at release).
constexpr std::uint64_t writingHandle = 1;

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
    auto& core = coreOf(req);
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        info->fh = writingHandle;
        core.ops.openedForWriting(ino);
    }
    std::shared_lock lock(core.gate);
    if (core.live) {
        fuse_reply_open(req, info);
    } else {
        std::lock_guard orphanLock(core.orphansMutex);
        core.orphans.push_back(req);
    }
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    auto& core = coreOf(req);
    if (offset < 0) {
        core.refuse(req, EINVAL);
        return;
    }
    core.start(req, [ops = &core.ops, ino, size, offset]() {
        return ops->read(ino, size, static_cast<std::uint64_t>(offset));
    });
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buffer, size_t size, off_t offset, fuse_file_info*) {
    auto& core = coreOf(req);
    if (offset < 0) {
        core.refuse(req, EINVAL);
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer);
    core.start(req, [ops = &core.ops, ino, data = Bytes(bytes, bytes + size), offset]() {
        return ops->write(ino, data, static_cast<std::uint64_t>(offset));
    });
}

void opFlush(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    auto& core = coreOf(req);
    core.start(req, [ops = &core.ops, ino]() { return ops->flush(ino); });
}

void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* info) {
    auto& core = coreOf(req);
    const bool writer = info && info->fh == writingHandle;
    core.start(req, [ops = &core.ops, ino, writer]() { return ops->release(ino, writer); });
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
    auto& core = coreOf(req);
    core.start(req, [ops = &core.ops, ino]() { return ops->fsync(ino); });
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    auto& core = coreOf(req);
    if (offset < 0) {
        core.refuse(req, EINVAL);
        return;
    }
    core.start(req, [ops = &core.ops, ino, size, offset]() {
        return ops->readdir(ino, size, static_cast<std::uint64_t>(offset));
    });
}

void opStatfs(fuse_req_t req, fuse_ino_t ino) {
    auto& core = coreOf(req);
    core.start(req, [ops = &core.ops, ino]() { return ops->statfs(ino); });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
    auto& core = coreOf(req);
    const bool exclusive = (info->flags & O_EXCL) != 0;
    info->fh = writingHandle;
    core.start(
        req,
        [ops = &core.ops, parent, name = std::string(name), exclusive]() {
            return ops->create(parent, name, exclusive);
        },
        *info);
}

/// Larger requests: libfuse gives the kernel a request size (max_pages, 256 pages) from max_write,
/// so a 1 MiB write is one round trip to the source instead of eight. Buffered reads arrive in the
/// kernel's read-ahead window instead: the kernel offers a FUSE mount its default window (128 KiB;
/// 256 KiB for a reader that declares sequential access) and takes the smaller of that and
/// max_readahead, so asking for 1 MiB changes nothing on a kernel that offers less. Only root can
/// widen the window afterwards, through the mount's backing device in /sys; reads then come in
/// requests of up to max_pages.
void opInit(void*, fuse_conn_info* conn) {
    conn->max_write = FUSEVolume::largestRequest;
    conn->max_readahead = FUSEVolume::largestRequest;
}

fuse_lowlevel_ops operationTable() {
    fuse_lowlevel_ops table{};
    table.init = opInit;
    table.lookup = opLookup;
    table.forget = opForget;
    table.getattr = opGetattr;
    table.setattr = opSetattr;
    table.mkdir = opMkdir;
    table.unlink = opUnlink;
    table.rmdir = opRmdir;
    table.rename = opRename;
    table.open = opOpen;
    table.read = opRead;
    table.write = opWrite;
    table.flush = opFlush;
    table.release = opRelease;
    table.fsync = opFsync;
    table.readdir = opReaddir;
    table.statfs = opStatfs;
    table.create = opCreate;
    return table;
}

/// A name that cannot change libfuse's option list: no separator, no "=", no escape, no NUL.
bool isPlainName(const std::string& name) {
    return !name.empty() && name.find_first_of(std::string_view(",=\\\0", 4)) == std::string::npos;
}

/// The first fusermount3 that is an executable file, or nothing.
const char* unmountTool() {
    for (const char* candidate : {"/usr/bin/fusermount3", "/bin/fusermount3"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return nullptr;
}

/// Runs `fusermount3 -u -z mountPoint` directly, without a shell; whether it exited with 0.
bool runUnmountTool(const char* tool, std::string mountPoint) {
    std::string name = "fusermount3";
    std::string unmount = "-u";
    std::string lazy = "-z";
    char* argv[] = {name.data(), unmount.data(), lazy.data(), mountPoint.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, tool, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    pid_t waited = -1;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// libfuse's session loop with a way out: it waits for the kernel's next request or for `wake`,
/// whichever comes first, and ends at the wake-up, or when the kernel ends the connection. Waiting
/// for the kernel alone would not do: a mount that a process still uses (its current folder, an
/// open file) stays connected after a lazy detach and sends nothing more, so a loop blocked reading
/// it would wait as long as that process does. The device is read without blocking, so a request
/// that the kernel withdraws between the wake-up and the read cannot hold the loop either.
void serve(fuse_session* session, int wake) {
    pthread_setname_np(pthread_self(), "velmora-fuse");
    const int device = fuse_session_fd(session);
    ::fcntl(device, F_SETFL, ::fcntl(device, F_GETFL) | O_NONBLOCK);
    fuse_buf buffer{};
    pollfd watched[2] = {{device, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!fuse_session_exited(session)) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) break;
        if (watched[0].revents == 0) continue;
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) continue;
        if (received <= 0) break; // the connection ended
        fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
}

std::string readMountTable() {
    std::ifstream file("/proc/mounts");
    if (!file) return {};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

FUSEVolume::FUSEVolume(const Executor& executor, std::shared_ptr<NFSFileSource> source, std::string name,
                       RedactingLogger logger)
    : name_(std::move(name)), uid_(::getuid()), gid_(::getgid()),
      core_(std::make_shared<Core>(executor, std::move(source), uid_, gid_, logger)) {}

FUSEVolume::~FUSEVolume() {
    // libfuse points at the core: it must not be served once the owner is gone.
    unmount();
}

const std::shared_ptr<FUSEInodes>& FUSEVolume::inodes() const {
    return core_->ops.inodes();
}

bool FUSEVolume::isMounted() const {
    std::lock_guard lock(lock_);
    return session_ != nullptr;
}

void FUSEVolume::mount(const std::filesystem::path& mountPoint) {
    if (!isPlainName(name_)) throw FUSEVolumeError(FUSEVolumeError::Code::sessionFailed);
    // One mount at a time: a second would leave the first one's session and thread without owner.
    if (isMounted()) throw FUSEVolumeError(FUSEVolumeError::Code::mountFailed);
    const auto table = operationTable();
    std::string program = "velmora";
    std::string dashO = "-o";
    std::string options = "fsname=" + name_ + ",subtype=velmora,default_permissions";
    char* argv[] = {program.data(), dashO.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session* session = fuse_session_new(&args, &table, sizeof(table), core_.get());
    fuse_opt_free_args(&args);
    if (!session) throw FUSEVolumeError(FUSEVolumeError::Code::sessionFailed);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        fuse_session_destroy(session);
        throw FUSEVolumeError(FUSEVolumeError::Code::sessionFailed);
    }
    // The absolute path: libfuse unmounts by the path it was given, whatever the current folder is
    // by then.
    std::error_code pathError;
    const auto absolute = std::filesystem::absolute(mountPoint, pathError);
    if (pathError || fuse_session_mount(session, absolute.c_str()) != 0) {
        ::close(wake);
        fuse_session_destroy(session);
        throw FUSEVolumeError(FUSEVolumeError::Code::mountFailed);
    }
    {
        std::lock_guard lock(core_->flightMutex);
        core_->stopping = false;
    }
    {
        std::unique_lock gate(core_->gate);
        core_->live = session;
    }
    std::thread loop([session, wake] { serve(session, wake); });
    std::lock_guard lock(lock_);
    session_ = session;
    loop_ = std::move(loop);
    wake_ = wake;
}

void FUSEVolume::unmount() {
    fuse_session* session = nullptr;
    std::thread loop;
    int wake = -1;
    {
        std::lock_guard lock(lock_);
        session = std::exchange(session_, nullptr);
        loop = std::move(loop_);
        wake = std::exchange(wake_, -1);
    }
    if (!session) return;
    // Requests in flight still answer the kernel while it listens; new ones are refused at once.
    {
        std::unique_lock lock(core_->flightMutex);
        core_->stopping = true;
        core_->requests.cancelAll();
        const bool drained = core_->flightChanged.wait_for(lock, std::chrono::seconds(5),
                                                           [this] { return core_->inFlight == 0; });
        if (!drained)
            core_->logger.warn("fuse.unmount_requests_left", LogField::count("requests", core_->inFlight));
    }
    {
        // From here on nothing replies: the session's device is about to close.
        std::unique_lock gate(core_->gate);
        core_->live = nullptr;
    }
    // The loop stops reading first and its thread ends, and only then is the device closed, so
    // nothing on the loop thread can still be using it. The wake-up ends the loop even while a
    // process keeps the mount in use without sending anything.
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) < 0) core_->logger.warn("fuse.loop_wake_failed");
    if (loop.joinable()) loop.join();
    ::close(wake);
    // Closing the device ends the connection (requests the loop did not read fail in the kernel),
    // then the mount is taken off lazily: a process still inside keeps an empty, dead folder until
    // it leaves.
    fuse_session_unmount(session);
    // The device is closed and the loop has ended: answering the requests that came too late frees
    // them (the answer itself goes nowhere; the session counts as exited, so libfuse does not
    // complain about it).
    fuse_session_exit(session);
    std::vector<fuse_req_t> orphans;
    {
        std::lock_guard lock(core_->orphansMutex);
        orphans.swap(core_->orphans);
    }
    for (auto* req : orphans)
        fuse_reply_err(req, ENOTCONN);
    fuse_session_destroy(session);
}

int FUSEVolume::removeLeftOver(const std::filesystem::path& folder) {
    const auto text = readMountTable();
    const char* tool = unmountTool();
    if (!tool) return 0;
    auto standard = folder.lexically_normal().string();
    while (standard.size() > 1 && standard.back() == '/')
        standard.pop_back();
    int removed = 0;
    for (auto& mountPoint : FUSEMounts::velmora(text, standard))
        if (runUnmountTool(tool, mountPoint)) ++removed;
    return removed;
}

} // namespace velmora
