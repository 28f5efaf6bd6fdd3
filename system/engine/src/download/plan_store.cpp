#include "download/plan_store.h"

#include <memory>
#include <sstream>

namespace {

// Bytes of strings are written as they are, so that every text reads back
// unchanged, also one that is not valid UTF-8.
std::unique_ptr<Json::StreamWriter> compact_writer()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

}  // namespace

void PlanStore::assign(const Json::Value& plan)
{
    clear();
    std::unique_ptr<Json::StreamWriter> writer = compact_writer();
    std::ostringstream text;
    ends_.reserve(plan.size());
    for (const Json::Value& command : plan) {
        text.str(std::string());
        writer->write(command, &text);
        texts_ += text.str();
        ends_.push_back(texts_.size());
    }
    texts_.shrink_to_fit();
}

void PlanStore::clear()
{
    texts_ = std::string();
    ends_ = std::vector<size_t>();
}

std::string_view PlanStore::text(size_t index) const
{
    size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(texts_).substr(begin, ends_[index] - begin);
}

Json::Value PlanStore::command(size_t index) const
{
    thread_local std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string_view command = text(index);
    Json::Value value;
    std::string error;
    reader->parse(command.data(), command.data() + command.size(), &value, &error);
    return value;
}
