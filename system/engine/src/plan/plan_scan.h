// Finds the command objects of a plan text without reading their values, so
// that each can be parsed alone: the text of every element of the top-level
// array, from its '{' to its '}'.
//
// Only a plan in the plain layout is scanned: a byte-order mark, blanks and
// comments where the plan reader takes them, then an array of objects nested
// at most MAX_DEPTH deep, then blanks and comments. Anything else (another
// top-level value, an element that is not an object, a trailing comma, a
// comment that does not close, text that ends early) stops the scan, and the
// plan is then read whole. The scan finds each element's end by its brackets
// outside strings and comments; it does not check what lies in between.
#pragma once

#include <cstddef>
#include <string_view>

class PlanScanner {
public:
    static constexpr size_t MAX_DEPTH = 256;

    explicit PlanScanner(std::string_view text) : text_(text) {}

    // The next command's text. False at the end of the array, and when the
    // scan stops (stopped() is true then).
    bool next(std::string_view& command);
    bool stopped() const { return state_ == State::STOPPED; }

private:
    enum class State { START, FIRST, NEXT, END, STOPPED };

    bool open_array();
    bool element(std::string_view& command);
    bool close_array();
    bool stop();
    void skip_spaces();
    bool skip_blanks();
    bool skip_comment();
    bool skip_string();

    std::string_view text_;
    size_t at_ = 0;
    State state_ = State::START;
};
