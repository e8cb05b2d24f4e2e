// Built-in calls written as nested expressions and turned into the game
// builder's assembly: numbers, strings, calls with their arguments pushed
// last first, global variables; lines that print a value or drop it.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

namespace call_script {

// The assembly that leaves one value on the stack.
struct Expr {
    std::string code;
};

inline Expr N(double v)
{
    char text[64];
    std::snprintf(text, sizeof text, " push.d %.17g\n conv.d.v\n", v);
    return {text};
}

inline Expr S(const std::string& text)
{
    return {" push.s \"" + text + "\"\n conv.s.v\n"};
}

inline Expr G(const std::string& name)
{
    return {" push.v global $" + name + "$\n"};
}

inline Expr C(const std::string& name, std::initializer_list<Expr> args = {})
{
    std::string code;
    for (auto it = std::rbegin(args); it != std::rend(args); ++it)
        code += it->code;
    return {code + " call.i " + name + " " + std::to_string(args.size()) + "\n"};
}

// A script array of the values.
inline Expr A(std::initializer_list<Expr> items)
{
    std::string code;
    for (auto it = std::rbegin(items); it != std::rend(items); ++it)
        code += it->code;
    return {code + " call.i @@NewKSLArray@@ " + std::to_string(items.size()) + "\n"};
}

inline std::string Print(const Expr& e)
{
    return e.code + " call.i show_debug_message 1\n popz.v\n";
}

inline std::string Do(const Expr& e)
{
    return e.code + " popz.v\n";
}

inline std::string Set(const std::string& name, const Expr& e)
{
    return e.code + " pop.v.v global $" + name + "$\n";
}

// A variable of self (built-in ones too).
inline std::string SetSelf(const std::string& name, const Expr& e)
{
    return e.code + " pop.v.v self $" + name + "$\n";
}

// A code entry and its script, returning 0.
inline std::string Script(const std::string& name, const std::string& body)
{
    return "code " + name + "\n" + body + " push.i.i 0\n conv.i.v\n ret.v\nend\nscript " + name + " " + name + "\n";
}

} // namespace call_script
