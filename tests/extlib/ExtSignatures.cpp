// The typed functions of the test extension library: one per signature of
// 0 to 4 number or text arguments with a real or text result ("sig_" and
// the signature code: units digit 1 real / 2 text result, then one digit per
// argument, 1 number / 2 text, tens for the first), and the all-number
// functions of 5 to 16 arguments ("num_" and the count). Each result depends
// on every argument and its position, so a wrong order or type shows.
// Written out once by a script; the cases follow the codes mechanically.
#include <cstdio>
#include <cstring>

namespace {
// Turns each call's arguments into a result that shows which value arrived in which position.
// Number-result sig_ functions add the signature code to the arguments weighted 4, 13, 28 and 49
// by position (3k²+1 for k = 1 to 4), with a text first turned into a number by TextValue; num_
// functions weight by k²−k+1, giving 1, 3, 7, 13 and so on up to 241. Text-result functions
// rewrite the thread-local buffer g_text, starting with their own name and appending one "|" field
// per argument in order. The pointer they return is therefore overwritten by the next
// text-returning call on the same thread. TextValue gives a null pointer −1000, an empty text 0,
// and otherwise length plus first character over 1000, so "ab" gives 2 + 97/1000 = 2.097.
double TextValue(const char* s) { return s == nullptr ? -1000.0 : double(strlen(s)) + (s[0] ? s[0] / 1000.0 : 0.0); }
// Shared result buffer for every text-returning function; thread_local keeps calls on different
// threads from overwriting each other's results, and its 512 bytes bound the whole result text.
thread_local char g_text[512];
// Appends at the current end found by strlen, so the buffer must already hold a terminated text;
// snprintf truncates once the 512 bytes are used, so four long texts yield a cut-off result rather
// than an overrun.
void Put(const char* s) { size_t n = strlen(g_text); snprintf(g_text + n, sizeof g_text - n, "%s", s); }
// %.17g prints enough digits to tell any two doubles apart, so 0.1 shows as |0.10000000000000001
// and a test can compare exact values.
void PutNumber(double d) { char b[64]; snprintf(b, sizeof b, "|%.17g", d); Put(b); }
// A null pointer is written as "(null)", so a missing text and an empty text (a bare "|") stay
// distinguishable.
void PutText(const char* s) { Put("|"); Put(s == nullptr ? "(null)" : s); }
}

extern "C" {
// No arguments, so the result is just the code itself.
double sig_1(void)
{
    return 1.0;
}
// snprintf from the start of the buffer clears whatever an earlier call left there; every text
// function does this before appending.
const char* sig_2(void)
{
    snprintf(g_text, sizeof g_text, "sig_2");
    return g_text;
}
// For example a0 = 2 gives 11 + 8 = 19.
double sig_11(double a0)
{
    return 11.0 + 4.0 * a0;
}
// For example a0 = 2.5 gives "sig_12|2.5".
const char* sig_12(double a0)
{
    snprintf(g_text, sizeof g_text, "sig_12");
    PutNumber(a0);
    return g_text;
}
// A null text gives 21 + 4 × (−1000) = −3979, far outside what any real text yields.
double sig_21(const char* a0)
{
    return 21.0 + 4.0 * TextValue(a0);
}
// A null argument gives "sig_22|(null)".
const char* sig_22(const char* a0)
{
    snprintf(g_text, sizeof g_text, "sig_22");
    PutText(a0);
    return g_text;
}
// Swapping arguments changes the result: (1, 2) gives 111 + 4 + 26 = 141, while (2, 1) gives 111 +
// 8 + 13 = 132.
double sig_111(double a0, double a1)
{
    return 111.0 + 4.0 * a0 + 13.0 * a1;
}
const char* sig_112(double a0, double a1)
{
    snprintf(g_text, sizeof g_text, "sig_112");
    PutNumber(a0);
    PutNumber(a1);
    return g_text;
}
// Code 121 reads as real result, text first, number second. For example ("ab", 1) gives 121 + 4 ×
// 2.097 + 13 = 142.388.
double sig_121(const char* a0, double a1)
{
    return 121.0 + 4.0 * TextValue(a0) + 13.0 * a1;
}
const char* sig_122(const char* a0, double a1)
{
    snprintf(g_text, sizeof g_text, "sig_122");
    PutText(a0);
    PutNumber(a1);
    return g_text;
}
// Code 211 puts the number first and the text second, the reverse of sig_121, so a runner that
// confuses the two gets a different sum.
double sig_211(double a0, const char* a1)
{
    return 211.0 + 4.0 * a0 + 13.0 * TextValue(a1);
}
const char* sig_212(double a0, const char* a1)
{
    snprintf(g_text, sizeof g_text, "sig_212");
    PutNumber(a0);
    PutText(a1);
    return g_text;
}
// For example ("", "a") gives 221 + 0 + 13 × 1.097 = 235.261.
double sig_221(const char* a0, const char* a1)
{
    return 221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1);
}
// For example ("x", null) gives "sig_222|x|(null)".
const char* sig_222(const char* a0, const char* a1)
{
    snprintf(g_text, sizeof g_text, "sig_222");
    PutText(a0);
    PutText(a1);
    return g_text;
}
// The third argument is weighted 28, so (0, 0, 1) gives 1139.
double sig_1111(double a0, double a1, double a2)
{
    return 1111.0 + 4.0 * a0 + 13.0 * a1 + 28.0 * a2;
}
const char* sig_1112(double a0, double a1, double a2)
{
    snprintf(g_text, sizeof g_text, "sig_1112");
    PutNumber(a0);
    PutNumber(a1);
    PutNumber(a2);
    return g_text;
}
// Code 1121 reads, from the tens upward, as text, number, number.
double sig_1121(const char* a0, double a1, double a2)
{
    return 1121.0 + 4.0 * TextValue(a0) + 13.0 * a1 + 28.0 * a2;
}
const char* sig_1122(const char* a0, double a1, double a2)
{
    snprintf(g_text, sizeof g_text, "sig_1122");
    PutText(a0);
    PutNumber(a1);
    PutNumber(a2);
    return g_text;
}
double sig_1211(double a0, const char* a1, double a2)
{
    return 1211.0 + 4.0 * a0 + 13.0 * TextValue(a1) + 28.0 * a2;
}
const char* sig_1212(double a0, const char* a1, double a2)
{
    snprintf(g_text, sizeof g_text, "sig_1212");
    PutNumber(a0);
    PutText(a1);
    PutNumber(a2);
    return g_text;
}
double sig_1221(const char* a0, const char* a1, double a2)
{
    return 1221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1) + 28.0 * a2;
}
const char* sig_1222(const char* a0, const char* a1, double a2)
{
    snprintf(g_text, sizeof g_text, "sig_1222");
    PutText(a0);
    PutText(a1);
    PutNumber(a2);
    return g_text;
}
// The text comes last here, weighted 28.
double sig_2111(double a0, double a1, const char* a2)
{
    return 2111.0 + 4.0 * a0 + 13.0 * a1 + 28.0 * TextValue(a2);
}
const char* sig_2112(double a0, double a1, const char* a2)
{
    snprintf(g_text, sizeof g_text, "sig_2112");
    PutNumber(a0);
    PutNumber(a1);
    PutText(a2);
    return g_text;
}
double sig_2121(const char* a0, double a1, const char* a2)
{
    return 2121.0 + 4.0 * TextValue(a0) + 13.0 * a1 + 28.0 * TextValue(a2);
}
const char* sig_2122(const char* a0, double a1, const char* a2)
{
    snprintf(g_text, sizeof g_text, "sig_2122");
    PutText(a0);
    PutNumber(a1);
    PutText(a2);
    return g_text;
}
double sig_2211(double a0, const char* a1, const char* a2)
{
    return 2211.0 + 4.0 * a0 + 13.0 * TextValue(a1) + 28.0 * TextValue(a2);
}
const char* sig_2212(double a0, const char* a1, const char* a2)
{
    snprintf(g_text, sizeof g_text, "sig_2212");
    PutNumber(a0);
    PutText(a1);
    PutText(a2);
    return g_text;
}
// All three arguments are texts; for example (null, null, null) gives 2221 − 4000 − 13000 − 28000
// = −42779.
double sig_2221(const char* a0, const char* a1, const char* a2)
{
    return 2221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1) + 28.0 * TextValue(a2);
}
const char* sig_2222(const char* a0, const char* a1, const char* a2)
{
    snprintf(g_text, sizeof g_text, "sig_2222");
    PutText(a0);
    PutText(a1);
    PutText(a2);
    return g_text;
}
// For example all arguments 1 give 11111 + 4 + 13 + 28 + 49 = 11205.
double sig_11111(double a0, double a1, double a2, double a3)
{
    return 11111.0 + 4.0 * a0 + 13.0 * a1 + 28.0 * a2 + 49.0 * a3;
}
const char* sig_11112(double a0, double a1, double a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_11112");
    PutNumber(a0);
    PutNumber(a1);
    PutNumber(a2);
    PutNumber(a3);
    return g_text;
}
double sig_11121(const char* a0, double a1, double a2, double a3)
{
    return 11121.0 + 4.0 * TextValue(a0) + 13.0 * a1 + 28.0 * a2 + 49.0 * a3;
}
const char* sig_11122(const char* a0, double a1, double a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_11122");
    PutText(a0);
    PutNumber(a1);
    PutNumber(a2);
    PutNumber(a3);
    return g_text;
}
double sig_11211(double a0, const char* a1, double a2, double a3)
{
    return 11211.0 + 4.0 * a0 + 13.0 * TextValue(a1) + 28.0 * a2 + 49.0 * a3;
}
const char* sig_11212(double a0, const char* a1, double a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_11212");
    PutNumber(a0);
    PutText(a1);
    PutNumber(a2);
    PutNumber(a3);
    return g_text;
}
double sig_11221(const char* a0, const char* a1, double a2, double a3)
{
    return 11221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1) + 28.0 * a2 + 49.0 * a3;
}
// The output fields follow argument order, texts and numbers interleaved as the code's digits give
// them.
const char* sig_11222(const char* a0, const char* a1, double a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_11222");
    PutText(a0);
    PutText(a1);
    PutNumber(a2);
    PutNumber(a3);
    return g_text;
}
double sig_12111(double a0, double a1, const char* a2, double a3)
{
    return 12111.0 + 4.0 * a0 + 13.0 * a1 + 28.0 * TextValue(a2) + 49.0 * a3;
}
const char* sig_12112(double a0, double a1, const char* a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_12112");
    PutNumber(a0);
    PutNumber(a1);
    PutText(a2);
    PutNumber(a3);
    return g_text;
}
double sig_12121(const char* a0, double a1, const char* a2, double a3)
{
    return 12121.0 + 4.0 * TextValue(a0) + 13.0 * a1 + 28.0 * TextValue(a2) + 49.0 * a3;
}
const char* sig_12122(const char* a0, double a1, const char* a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_12122");
    PutText(a0);
    PutNumber(a1);
    PutText(a2);
    PutNumber(a3);
    return g_text;
}
double sig_12211(double a0, const char* a1, const char* a2, double a3)
{
    return 12211.0 + 4.0 * a0 + 13.0 * TextValue(a1) + 28.0 * TextValue(a2) + 49.0 * a3;
}
const char* sig_12212(double a0, const char* a1, const char* a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_12212");
    PutNumber(a0);
    PutText(a1);
    PutText(a2);
    PutNumber(a3);
    return g_text;
}
double sig_12221(const char* a0, const char* a1, const char* a2, double a3)
{
    return 12221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1) + 28.0 * TextValue(a2) + 49.0 * a3;
}
const char* sig_12222(const char* a0, const char* a1, const char* a2, double a3)
{
    snprintf(g_text, sizeof g_text, "sig_12222");
    PutText(a0);
    PutText(a1);
    PutText(a2);
    PutNumber(a3);
    return g_text;
}
// Code 21111 puts the only text in the fourth place, weighted 49.
double sig_21111(double a0, double a1, double a2, const char* a3)
{
    return 21111.0 + 4.0 * a0 + 13.0 * a1 + 28.0 * a2 + 49.0 * TextValue(a3);
}
const char* sig_21112(double a0, double a1, double a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_21112");
    PutNumber(a0);
    PutNumber(a1);
    PutNumber(a2);
    PutText(a3);
    return g_text;
}
double sig_21121(const char* a0, double a1, double a2, const char* a3)
{
    return 21121.0 + 4.0 * TextValue(a0) + 13.0 * a1 + 28.0 * a2 + 49.0 * TextValue(a3);
}
const char* sig_21122(const char* a0, double a1, double a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_21122");
    PutText(a0);
    PutNumber(a1);
    PutNumber(a2);
    PutText(a3);
    return g_text;
}
double sig_21211(double a0, const char* a1, double a2, const char* a3)
{
    return 21211.0 + 4.0 * a0 + 13.0 * TextValue(a1) + 28.0 * a2 + 49.0 * TextValue(a3);
}
const char* sig_21212(double a0, const char* a1, double a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_21212");
    PutNumber(a0);
    PutText(a1);
    PutNumber(a2);
    PutText(a3);
    return g_text;
}
double sig_21221(const char* a0, const char* a1, double a2, const char* a3)
{
    return 21221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1) + 28.0 * a2 + 49.0 * TextValue(a3);
}
const char* sig_21222(const char* a0, const char* a1, double a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_21222");
    PutText(a0);
    PutText(a1);
    PutNumber(a2);
    PutText(a3);
    return g_text;
}
double sig_22111(double a0, double a1, const char* a2, const char* a3)
{
    return 22111.0 + 4.0 * a0 + 13.0 * a1 + 28.0 * TextValue(a2) + 49.0 * TextValue(a3);
}
const char* sig_22112(double a0, double a1, const char* a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_22112");
    PutNumber(a0);
    PutNumber(a1);
    PutText(a2);
    PutText(a3);
    return g_text;
}
double sig_22121(const char* a0, double a1, const char* a2, const char* a3)
{
    return 22121.0 + 4.0 * TextValue(a0) + 13.0 * a1 + 28.0 * TextValue(a2) + 49.0 * TextValue(a3);
}
const char* sig_22122(const char* a0, double a1, const char* a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_22122");
    PutText(a0);
    PutNumber(a1);
    PutText(a2);
    PutText(a3);
    return g_text;
}
double sig_22211(double a0, const char* a1, const char* a2, const char* a3)
{
    return 22211.0 + 4.0 * a0 + 13.0 * TextValue(a1) + 28.0 * TextValue(a2) + 49.0 * TextValue(a3);
}
const char* sig_22212(double a0, const char* a1, const char* a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_22212");
    PutNumber(a0);
    PutText(a1);
    PutText(a2);
    PutText(a3);
    return g_text;
}
// Four texts of lengths 1, 2, 3 and 4, all starting with 'a' (97), give 22221 + 4 × 1.097 + 13 ×
// 2.097 + 28 × 3.097 + 49 × 4.097 = 22537.097.
double sig_22221(const char* a0, const char* a1, const char* a2, const char* a3)
{
    return 22221.0 + 4.0 * TextValue(a0) + 13.0 * TextValue(a1) + 28.0 * TextValue(a2) + 49.0 * TextValue(a3);
}
// Four long texts can fill the 512-byte buffer, in which case the later fields are cut off by Put.
const char* sig_22222(const char* a0, const char* a1, const char* a2, const char* a3)
{
    snprintf(g_text, sizeof g_text, "sig_22222");
    PutText(a0);
    PutText(a1);
    PutText(a2);
    PutText(a3);
    return g_text;
}
// All arguments 1 give 1 + 3 + 7 + 13 + 21 = 45; distinct odd weights make a swap of any two
// unequal arguments change the sum.
double num_5(double a0, double a1, double a2, double a3, double a4)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4;
}
double num_6(double a0, double a1, double a2, double a3, double a4, double a5)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5;
}
// Seven arguments already pass the eight-register limit of some calling conventions only at num_9,
// so these cover both sides of register and stack passing for doubles.
double num_7(double a0, double a1, double a2, double a3, double a4, double a5, double a6)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6;
}
double num_8(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7;
}
// From here on at least one double goes past the first eight arguments.
double num_9(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8;
}
double num_10(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9;
}
double num_11(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9, double a10)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9 + 111.0 * a10;
}
double num_12(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9, double a10, double a11)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9 + 111.0 * a10 + 133.0 * a11;
}
double num_13(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9, double a10, double a11, double a12)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9 + 111.0 * a10 + 133.0 * a11 + 157.0 * a12;
}
double num_14(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9, double a10, double a11, double a12, double a13)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9 + 111.0 * a10 + 133.0 * a11 + 157.0 * a12 + 183.0 * a13;
}
double num_15(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9, double a10, double a11, double a12, double a13, double a14)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9 + 111.0 * a10 + 133.0 * a11 + 157.0 * a12 + 183.0 * a13 + 211.0 * a14;
}
// All arguments 1 give the sum of the weights, 1376; a lone 1 in position k gives exactly that
// position's weight.
double num_16(double a0, double a1, double a2, double a3, double a4, double a5, double a6, double a7, double a8, double a9, double a10, double a11, double a12, double a13, double a14, double a15)
{
    return 1.0 * a0 + 3.0 * a1 + 7.0 * a2 + 13.0 * a3 + 21.0 * a4 + 31.0 * a5 + 43.0 * a6 + 57.0 * a7 + 73.0 * a8 + 91.0 * a9 + 111.0 * a10 + 133.0 * a11 + 157.0 * a12 + 183.0 * a13 + 211.0 * a14 + 241.0 * a15;
}
// The only text-result function beyond four arguments; it records five numbers in order, for
// example (1, 2, 3, 4, 5) gives "numtext_5|1|2|3|4|5".
const char* numtext_5(double a0, double a1, double a2, double a3, double a4)
{
    snprintf(g_text, sizeof g_text, "numtext_5");
    PutNumber(a0); PutNumber(a1); PutNumber(a2); PutNumber(a3); PutNumber(a4);
    return g_text;
}
}
