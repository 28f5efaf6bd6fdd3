/*
 * Keeps a plan as one string of compact JSON texts laid end to end, with ends_ recording where
 * each command's text stops. Command i spans from the previous end (or 0) up to ends_[i].
 * Appending serializes a command, and reading parses its text again. keep_if and replace rewrite
 * the string in place while keeping ends_ ascending. The writer and the reader are per-thread
 * objects, so serializing or parsing on one thread never shares them with another.
 */
#include "download/plan_store.h"

#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Bytes of strings are written as they are, so that every text reads back
// unchanged, also one that is not valid UTF-8.
std::string compact_text(const Json::Value& command)
{
    // Built once per thread with empty indentation, so a stored text carries no line breaks or
    // padding.
    thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream text;
    // The stream is reused, so its text is emptied before each write and clear() drops any error
    // state left from the previous use.
    text.str(std::string());
    text.clear();
    writer->write(command, &text);
    return text.str();
}

Json::Value read_command(std::string_view text)
{
    thread_local std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    // Neither the parse result nor an error text is kept; every text read here was produced by
    // compact_text.
    reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
    return value;
}

}  // namespace

void PlanStore::assign(const Json::Value& plan)
{
    clear();
    // Only the count of ends is known in advance. The text buffer grows as commands append, and
    // shrink_to_fit then drops the slack.
    ends_.reserve(plan.size());
    for (const Json::Value& command : plan)
        append(command);
    texts_.shrink_to_fit();
}

void PlanStore::clear()
{
    texts_ = std::string();
    ends_ = std::vector<size_t>();
}

void PlanStore::reserve(size_t bytes)
{
    texts_.reserve(texts_.size() + bytes);
}

void PlanStore::append(const Json::Value& command)
{
    texts_ += compact_text(command);
    ends_.push_back(texts_.size());
}

std::string_view PlanStore::text(size_t index) const
{
    return std::string_view(texts_).substr(begin(index), ends_[index] - begin(index));
}

Json::Value PlanStore::command(size_t index) const
{
    return read_command(text(index));
}

// Kept texts move to the front in place: the store never holds two copies.
void PlanStore::keep_if(const std::function<bool(const Json::Value&)>& keep)
{
    size_t kept = 0;
    size_t from = 0;
    size_t to = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
        // Suppose texts "AB", "CDE", "F" have ends 2, 5, 6, and the second is dropped. "AB" stays
        // at 0 and ends_[0] becomes 2. "F" moves from 5 to 2 and ends_[1] becomes 3. The store is
        // then cut to 3 bytes and 2 ends.
        size_t length = ends_[i] - from;
        if (keep(read_command(std::string_view(texts_).substr(from, length)))) {
            // Source and destination may overlap when texts move toward the front, so memmove is
            // required rather than memcpy.
            memmove(texts_.data() + to, texts_.data() + from, length);
            to += length;
            ends_[kept++] = to;
        }
        from += length;
    }
    texts_.resize(to);
    ends_.resize(kept);
}

void PlanStore::replace(size_t index, const Json::Value& command)
{
    std::string text = compact_text(command);
    size_t length = ends_[index] - begin(index);
    texts_.replace(begin(index), length, text);
    // Every end from index onward shifts by the size difference. Replacing a 10-byte text with 14
    // bytes adds 4 to each; the unsigned arithmetic still lands right when the text shrinks.
    for (size_t i = index; i < ends_.size(); ++i)
        ends_[i] = ends_[i] - length + text.size();
}
