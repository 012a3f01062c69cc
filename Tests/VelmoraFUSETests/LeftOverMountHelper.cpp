// Mounts an in-memory folder at argv[1], prints "mounted" and waits to be killed: the process that
// leaves a mount behind in the left-over mount test.

#include "Support/MemoryFileSource.h"
#include "VelmoraFUSE/FUSEVolume.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });
    auto source = std::make_shared<velmora::test::MemoryFileSource>();
    source->addFile("", "left.txt", velmora::toBytes("left behind"));
    velmora::FUSEVolume volume(context.get_executor(), source, "velmora");
    try {
        volume.mount(argv[1]);
    } catch (const std::exception&) {
        return 1;
    }
    std::puts("mounted");
    std::fflush(stdout);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
