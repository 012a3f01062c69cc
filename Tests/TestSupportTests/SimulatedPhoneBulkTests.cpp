// The simulated phone's bulk endpoints over a long run of reconnections: a channel the computer has
// ended is let go of once a newer one of its purpose arrives, so the rig does not grow by one channel
// (and its buffers) per connection, while the count of channels accepted still covers every one.

#include "Support/MemoryStream.h"
#include "Support/SimulatedPhoneBulk.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::test;

namespace {

VLBulkAttach attachFor(VLBulkAttach::Purpose purpose) {
    VLBulkAttach attach;
    attach.set_purpose(purpose);
    return attach;
}

} // namespace

TEST(PhoneBulkEndpoints, AnEndedChannelIsLetGoOfOnceANewerOneOfItsPurposeArrives) {
    asio::io_context io;
    PhoneBulkEndpoints endpoints;
    std::vector<MemoryStreamPair> connections;
    std::vector<std::weak_ptr<BulkChannel>> clipboard;
    const auto accept = [&](VLBulkAttach::Purpose purpose) {
        connections.push_back(MemoryStreamPair::make());
        auto channel = BulkChannel::make(io.get_executor(), connections.back().local, 1 << 16, 0,
                                         RedactingLogger::none());
        endpoints.add(attachFor(purpose), channel);
        return channel;
    };
    // The computer ends the connection: the channel sees its stream end.
    const auto end = [&](const std::shared_ptr<BulkChannel>& channel) {
        connections.back().remote->close();
        io.restart();
        while (channel->isOpen() && io.run_one() > 0) {
        }
        io.restart();
        io.poll();
        ASSERT_FALSE(channel->isOpen());
    };

    const auto files = accept(VLBulkAttach::FILES);
    end(files);
    for (int i = 0; i < 3; ++i) {
        const auto channel = accept(VLBulkAttach::CLIPBOARD);
        clipboard.push_back(channel);
        end(channel);
    }
    const auto open = accept(VLBulkAttach::CLIPBOARD);
    clipboard.push_back(open);

    // Every ended clipboard channel went; the newest, open, is the one the endpoints give.
    for (std::size_t i = 0; i + 1 < clipboard.size(); ++i)
        EXPECT_TRUE(clipboard[i].expired()) << i;
    EXPECT_EQ(endpoints.channel(VLBulkAttach::CLIPBOARD), open);
    EXPECT_EQ(endpoints.count(VLBulkAttach::CLIPBOARD), 4u);
    // A channel of another purpose is kept until one of its own purpose comes.
    EXPECT_EQ(endpoints.channel(VLBulkAttach::FILES), files);
    EXPECT_EQ(endpoints.count(VLBulkAttach::FILES), 1u);

    endpoints.closeAll();
    io.restart();
    io.poll();
}
