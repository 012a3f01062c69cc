/*
 * Pairs the path of each list with a function that fills it, and works out how many entries bring
 * an envelope up to the control frame limit. A caller takes a flood from repeatedFieldFloods() and
 * asks it for an envelope with a chosen number of entries, or for the number that fills a frame.
 * Both go through withEntries(), which builds a new envelope on each call, so the constant table
 * is the only thing shared. The size calculation relies on fill adding the same number of bytes
 * for each entry.
 */
#pragma once

// Every list a peer can put into an envelope (each repeated field of every body, and of the messages
// inside them), filled with its cheapest entries: empty messages, empty strings, zero scalars. These
// are the envelopes that weigh the most once decoded for their bytes on the wire.

#include "VelmoraProtocol/ControlFraming.h"
#include "VelmoraProtocol/Envelope.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

// One list to flood. It holds no envelope of its own, so the same flood can be built at several
// sizes.
struct RepeatedFieldFlood {
    // The way to the list from the envelope down, as field names joined by dots.
    std::string name;
    /// Adds `entries` cheapest entries to the list in `envelope`.
    std::function<void(VLEnvelope& envelope, std::size_t entries)> fill;

    // Fill must be set: an empty std::function throws std::bad_function_call when called. The id
    // is part of the envelope and so counts in the sizes measured below.
    VLEnvelope withEntries(std::size_t entries) const {
        VLEnvelope envelope;
        envelope.set_id(1);
        fill(envelope, entries);
        return envelope;
    }

    /// The most entries whose envelope still fits one control frame.
    std::size_t entriesFillingAFrame() const {
        // Builds a whole envelope for each size asked for, as protobuf can only measure a message
        // that exists.
        const auto at = [this](std::size_t n) { return withEntries(n).ByteSizeLong(); };
        const std::size_t base = at(1000);
        // Subtracting two sizes cancels what surrounds the list. With entries of 2 bytes the
        // second sample is 2,000 bytes larger, and 2,000 / 1,000 gives 2.
        const std::size_t perEntry = (at(2000) - base) / 1000;
        // Rounds down, so a part of an entry is not counted: 9,001 bytes left at 2 bytes an entry
        // add 4,500 entries. The subtraction is unsigned, so the frame limit must not be below
        // base.
        std::size_t n = 1000 + (ControlFraming::maxFrameBytes - base) / perEntry;
        // The lengths in front of the list may take a byte or two more than with 1,000 entries.
        for (auto size = at(n); size > ControlFraming::maxFrameBytes; size = at(n))
            n -= (size - ControlFraming::maxFrameBytes + perEntry - 1) / perEntry;
        // The loop above rounds the excess up to whole entries, so each pass removes at least one:
        // 3 bytes over at 2 bytes an entry gives (3 + 2 - 1) / 2 = 2 fewer.
        return n;
    }
};

inline const std::vector<RepeatedFieldFlood>& repeatedFieldFloods() {
    using E = VLEnvelope;
    // Built once, on the first call. A repeated field added to the protocol needs its own line
    // here, as nothing finds the fields by itself.
    static const std::vector<RepeatedFieldFlood> floods{
        {"hello.capabilities",
         [](E& e, std::size_t n) {
             // The mutable call creates the body the first time and returns the same one
             // afterwards, so every entry lands in one list. With n = 0 the body is never created.
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_hello()->add_capabilities();
         }},
        {"hello.serves",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_hello()->add_serves();
         }},
        {"hello_ack.capabilities",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_hello_ack()->add_capabilities();
         }},
        {"hello_ack.addresses",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_hello_ack()->add_addresses();
         }},
        {"hello_ack.serves",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_hello_ack()->add_serves();
         }},
        {"notification_snapshot.active",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_notification_snapshot()->add_active();
         }},
        {"notification_snapshot.active.messages",
         [](E& e, std::size_t n) {
             // Taken once, before the loop: add_active() appends a new notification on each call,
             // and the messages would otherwise be spread over n of them.
             auto* payload = e.mutable_notification_snapshot()->add_active();
             for (std::size_t i = 0; i < n; ++i)
                 payload->add_messages();
         }},
        {"notification_posted.notification.actions",
         [](E& e, std::size_t n) {
             // Safe to repeat inside the loop, since only add_actions() appends; the two mutable
             // calls lead to the same notification each time.
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_notification_posted()->mutable_notification()->add_actions();
         }},
        {"notification_posted.notification.actions.remote_input.choices",
         [](E& e, std::size_t n) {
             // One action with one remote input carries all the choices, so add_actions() has to
             // stay outside the loop.
             auto* input = e.mutable_notification_posted()
                               ->mutable_notification()
                               ->add_actions()
                               ->mutable_remote_input();
             for (std::size_t i = 0; i < n; ++i)
                 input->add_choices();
         }},
        {"notification_filter_update.filters",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_notification_filter_update()->add_filters();
         }},
        {"clip_push.representations",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_clip_push()->add_representations();
         }},
        {"mirror_start.decodable_codecs",
         [](E& e, std::size_t n) {
             // Lists of enums take the value as an argument, unlike lists of messages; the braces
             // give the enum's zero value.
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_mirror_start()->add_decodable_codecs(v1::VideoCodec{});
         }},
        {"list_dir_reply.items",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_list_dir_reply()->add_items();
         }},
        {"list_roots_reply.roots",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_list_roots_reply()->add_roots();
         }},
        {"changes_reply.changes",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_changes_reply()->add_changes();
         }},
        {"roots_changed.roots",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_roots_changed()->add_roots();
         }},
        {"camera_start.decodable_codecs",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_camera_start()->add_decodable_codecs(v1::VideoCodec{});
         }},
        {"camera_started.lenses",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_camera_started()->add_lenses();
         }},
        {"camera_started.lenses.lens_zooms_milli",
         [](E& e, std::size_t n) {
             // A single lens holds all the zoom values, for the same reason as the single
             // notification above.
             auto* lens = e.mutable_camera_started()->add_lenses();
             for (std::size_t i = 0; i < n; ++i)
                 lens->add_lens_zooms_milli(0);
         }},
        {"mic_start.decodable_codecs",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_mic_start()->add_decodable_codecs(v1::AudioCodec{});
         }},
        {"mic_started.inputs",
         [](E& e, std::size_t n) {
             for (std::size_t i = 0; i < n; ++i)
                 e.mutable_mic_started()->add_inputs();
         }},
    };
    return floods;
}

} // namespace velmora::test
