// A transport that answers reads from a script and records every write.
#pragma once

#include "fastboot/transport.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

class ScriptTransport : public Transport {
public:
    // Replies are queued in order, and each read takes one.
    explicit ScriptTransport(std::vector<std::string> replies = {})
        : replies_(replies.begin(), replies.end())
    {
    }

    int32_t read(void* data, uint32_t length) override
    {
        // Once the script runs out, a read returns 0 rather than failing.
        if (replies_.empty())
            return 0;
        std::string reply = replies_.front();
        replies_.pop_front();
        // A reply longer than `length` is cut, and the rest is dropped rather than kept for the
        // next read.
        size_t count = std::min<size_t>(reply.size(), length);
        memcpy(data, reply.data(), count);
        return static_cast<int32_t>(count);
    }

    int32_t write(const void* data, uint32_t length) override
    {
        // The bulk mark is stripped to get the byte count, while `lengths` records the length
        // exactly as passed.
        uint32_t count = length & ~TRANSPORT_BULK_MARK;
        lengths.push_back(length);
        const auto* bytes = static_cast<const uint8_t*>(data);
        written.insert(written.end(), bytes, bytes + count);
        // Writes of 4096 bytes or more get an empty entry, which keeps `texts` index-aligned with
        // `lengths`.
        if (count < 4096)
            texts.emplace_back(static_cast<const char*>(data), count);
        else
            texts.emplace_back();
        // With short_data_writes set, a large write reports half its count (5000 reports 2500),
        // though `written` holds all 5000 bytes.
        return short_data_writes && count >= 4096 ? static_cast<int32_t>(count / 2) : static_cast<int32_t>(count);
    }

    int32_t close() override
    {
        ++closes;
        return 0;
    }

    int32_t send_disconnect() override
    {
        ++disconnects;
        return 0;
    }

    void add(const std::string& reply) { replies_.push_back(reply); }

    std::vector<uint32_t> lengths;   // with the bulk mark
    std::vector<std::string> texts;  // the bytes of small writes
    std::vector<uint8_t> written;    // every byte, in order
    int closes = 0;
    int disconnects = 0;
    bool short_data_writes = false;

private:
    std::deque<std::string> replies_;
};
