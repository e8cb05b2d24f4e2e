// Bytecode text for the game builder, for tests whose scripts call
// built-ins: arguments are pushed last first, results left on the stack.
#pragma once

#include <string>
#include <vector>

namespace bytecode_text {

inline std::string N(double d) { return " push.d " + std::to_string(d) + "\n conv.d.v\n"; }
inline std::string S(const std::string& text) { return " push.s \"" + text + "\"\n conv.s.v\n"; }
inline std::string G(const std::string& name) { return " push.v global $" + name + "$\n"; }
inline std::string B(const std::string& name) { return " push.v builtin $" + name + "$\n"; }
inline std::string Call(const std::string& name, std::vector<std::string> args)
{
    std::string code;
    for (auto a = args.rbegin(); a != args.rend(); ++a)
        code += *a;
    return code + " call.i " + name + " " + std::to_string(args.size()) + "\n";
}
inline std::string Set(const std::string& name, const std::string& value)
{
    return value + " pop.v.v global $" + name + "$\n";
}
inline std::string Drop(const std::string& value) { return value + " popz.v\n"; }
// An argument written as a token: "$name" a global, "\"text\"" a string (the
// quotes kept), anything else a number.
inline std::string Token(const std::string& a)
{
    if (a[0] == '$')
        return G(a.substr(1));
    if (a[0] == '"')
        return " push.s " + a + "\n conv.s.v\n";
    return " push.d " + a + "\n conv.d.v\n";
}
inline std::string CallTokens(const std::string& name, std::vector<std::string> tokens)
{
    for (std::string& t : tokens)
        t = Token(t);
    return Call(name, tokens);
}
// show_debug_message(value) as a statement.
inline std::string Show(const std::string& value) { return Drop(Call("show_debug_message", {value})); }
// The prefix and the value as text on a line of their own, as a statement.
inline std::string Print(const std::string& prefix, const std::string& value)
{
    return Drop(Call("$PRINT", {S(prefix) + Call("string", {value}) + " add.v.v\n" + S("\\n") + " add.v.v\n"}));
}

} // namespace bytecode_text
