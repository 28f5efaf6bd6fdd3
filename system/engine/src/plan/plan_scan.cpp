/*
 * Walks the plan text as a state machine. START opens the array after an optional byte-order mark.
 * FIRST takes an empty array or the first element. NEXT expects a comma or the closing bracket.
 * END and STOPPED make every later call return false. element() returns each object's exact text
 * span by counting brackets, skipping strings and comments so that brackets inside them don't
 * count. Any layout it cannot follow goes to STOPPED.
 */
#include "plan/plan_scan.h"

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool PlanScanner::next(std::string_view& command)
{
    switch (state_) {
    case State::START:
        if (!open_array())
            return stop();
        state_ = State::FIRST;
        // Recurses once, now in FIRST, so the first call already yields the first command.
        return next(command);
    case State::FIRST:
        // Only blanks may stand between the brackets of an empty array.
        skip_spaces();
        if (at_ < text_.size() && text_[at_] == ']') {
            ++at_;
            return close_array();
        }
        return element(command);
    case State::NEXT:
        if (!skip_blanks() || at_ == text_.size())
            return stop();
        if (text_[at_] == ']') {
            ++at_;
            return close_array();
        }
        if (text_[at_] != ',')
            return stop();
        ++at_;
        skip_spaces();
        // A ']' right after the comma is a trailing comma and stops the scan; a comment before
        // such a ']' also ends in a stop, in element().
        if (at_ < text_.size() && text_[at_] == ']')
            return stop();
        return element(command);
    case State::END:
    case State::STOPPED:
        break;
    }
    return false;
}

bool PlanScanner::open_array()
{
    if (text_.substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK)
        at_ = BYTE_ORDER_MARK.size();
    if (!skip_blanks() || at_ == text_.size() || text_[at_] != '[')
        return false;
    ++at_;
    return true;
}

bool PlanScanner::element(std::string_view& command)
{
    if (!skip_blanks() || at_ == text_.size() || text_[at_] != '{')
        return stop();
    size_t begin = at_;
    size_t depth = 0;
    while (at_ < text_.size()) {
        char c = text_[at_];
        if (c == '"') {
            if (!skip_string())
                return stop();
            continue;
        }
        if (c == '/') {
            if (!skip_comment())
                return stop();
            continue;
        }
        ++at_;
        // Example: {"a":[1]} rises to depth 2 at '[', falls to 1 at ']' and to 0 at the last '}',
        // which ends the element.
        if (c == '{' || c == '[') {
            if (++depth > MAX_DEPTH)
                return stop();
        } else if ((c == '}' || c == ']') && --depth == 0) {
            command = text_.substr(begin, at_ - begin);
            state_ = State::NEXT;
            return true;
        }
    }
    return stop();
}

bool PlanScanner::close_array()
{
    // Only blanks and comments may follow the closing bracket; END still returns false, as the end
    // of the array.
    if (!skip_blanks() || at_ != text_.size())
        return stop();
    state_ = State::END;
    return false;
}

bool PlanScanner::stop()
{
    state_ = State::STOPPED;
    return false;
}

void PlanScanner::skip_spaces()
{
    while (at_ < text_.size() && is_space(text_[at_]))
        ++at_;
}

// Blanks and comments; false at a '/' that starts no complete comment.
bool PlanScanner::skip_blanks()
{
    while (at_ < text_.size()) {
        if (is_space(text_[at_]))
            ++at_;
        else if (text_[at_] != '/')
            return true;
        else if (!skip_comment())
            return false;
    }
    return true;
}

// At a '/': a block comment up to the first "*/", or a line comment up to
// and with its line end (or the end of the text).
bool PlanScanner::skip_comment()
{
    if (at_ + 1 >= text_.size())
        return false;
    if (text_[at_ + 1] == '*') {
        size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos)
            return false;
        at_ = end + 2;
        return true;
    }
    if (text_[at_ + 1] == '/') {
        size_t end = text_.find_first_of("\r\n", at_ + 2);
        // With no line end the comment runs to the end of the text; in a "\r\n" pair the '\n' is
        // left for the blank skipping.
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        return true;
    }
    return false;
}

// At a '"': up to and with the closing quote; a backslash escapes the byte
// after it.
bool PlanScanner::skip_string()
{
    for (++at_; at_ < text_.size(); ++at_) {
        char c = text_[at_];
        if (c == '\\') {
            // Stepping over the escaped byte means an escaped quote never ends the string; a
            // backslash as the last byte runs the loop out to false.
            ++at_;
        } else if (c == '"') {
            ++at_;
            return true;
        }
    }
    return false;
}
