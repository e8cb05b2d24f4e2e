// The one table of OpenGL entry points the back end calls.
//
// No graphics code calls a gl* function directly: every call goes through
// g_GL, which GL_LoadFunctions fills at run time from the window layer's
// glXGetProcAddress (or from the GL library opened with dlopen), so the
// runner links no GL library and a test can replace single entries (for
// example with wrappers that count calls) and put them back.
//
// The list below is the whole surface of OpenGL 2.1 (plus framebuffer
// objects) that the back end uses. Each entry is (return type, name without
// the "gl" prefix, parameter list). Framebuffer entries fall back to their EXT
// names when the core names are missing.
//
// Main thread only, like every GL call.
#pragma once

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>

// An X-macro: each row is passed as X(return type, name, parameter list) to whatever macro the
// caller supplies, so one list drives both the GLFunctions members below and the loading loop in
// GL_LoadFunctions, and adding a row adds the pointer and its lookup together. The parameter list
// must stay wrapped in parentheses, which keeps its commas inside a single macro argument and lets
// it be pasted straight after the pointer declarator. Every row except the last needs a trailing
// backslash, and a row's types must match the GL prototype, because the loader's reinterpret_cast
// accepts any signature without complaint.
#define KILN_GL_FUNCTIONS(X)                                                                         \
    X(const GLubyte*, GetString, (GLenum name))                                                      \
    X(void, GetIntegerv, (GLenum pname, GLint * data))                                               \
    X(void, GetFloatv, (GLenum pname, GLfloat * data))                                               \
    X(void, GetBooleanv, (GLenum pname, GLboolean * data))                                           \
    X(GLenum, GetError, (void))                                                                      \
    X(void, Enable, (GLenum cap))                                                                    \
    X(void, Disable, (GLenum cap))                                                                   \
    X(GLboolean, IsEnabled, (GLenum cap))                                                            \
    X(void, DepthRange, (GLdouble nearVal, GLdouble farVal))                                         \
    X(void, DepthFunc, (GLenum func))                                                                \
    X(void, DepthMask, (GLboolean flag))                                                             \
    X(void, BlendFuncSeparate, (GLenum srcRGB, GLenum dstRGB, GLenum srcAlpha, GLenum dstAlpha))     \
    X(void, FrontFace, (GLenum mode))                                                                \
    X(void, ColorMask, (GLboolean r, GLboolean g, GLboolean b, GLboolean a))                         \
    X(void, StencilOp, (GLenum fail, GLenum zfail, GLenum zpass))                                    \
    X(void, StencilFunc, (GLenum func, GLint ref, GLuint mask))                                      \
    X(void, StencilMask, (GLuint mask))                                                              \
    X(void, Viewport, (GLint x, GLint y, GLsizei w, GLsizei h))                                      \
    X(void, Scissor, (GLint x, GLint y, GLsizei w, GLsizei h))                                       \
    X(void, ClearColor, (GLfloat r, GLfloat g, GLfloat b, GLfloat a))                                \
    X(void, ClearDepth, (GLdouble depth))                                                            \
    X(void, ClearStencil, (GLint s))                                                                 \
    X(void, Clear, (GLbitfield mask))                                                                \
    X(void, Flush, (void))                                                                           \
    X(void, Finish, (void))                                                                          \
    X(void, PixelStorei, (GLenum pname, GLint param))                                                \
    X(void, ReadPixels, (GLint x, GLint y, GLsizei w, GLsizei h, GLenum format, GLenum type, void* data)) \
    X(void, GenTextures, (GLsizei n, GLuint * textures))                                             \
    X(void, DeleteTextures, (GLsizei n, const GLuint* textures))                                     \
    X(void, BindTexture, (GLenum target, GLuint texture))                                            \
    X(void, ActiveTexture, (GLenum texture))                                                         \
    X(void, TexImage2D, (GLenum target, GLint level, GLint internalformat, GLsizei w, GLsizei h,     \
                         GLint border, GLenum format, GLenum type, const void* pixels))              \
    X(void, TexSubImage2D, (GLenum target, GLint level, GLint x, GLint y, GLsizei w, GLsizei h,      \
                            GLenum format, GLenum type, const void* pixels))                         \
    X(void, GetTexImage, (GLenum target, GLint level, GLenum format, GLenum type, void* pixels))     \
    X(void, GetTexLevelParameteriv, (GLenum target, GLint level, GLenum pname, GLint * params))      \
    X(void, TexParameteri, (GLenum target, GLenum pname, GLint param))                               \
    X(void, TexParameterf, (GLenum target, GLenum pname, GLfloat param))                             \
    X(void, GetTexParameteriv, (GLenum target, GLenum pname, GLint * params))                        \
    X(void, GetTexParameterfv, (GLenum target, GLenum pname, GLfloat * params))                      \
    X(void, DrawArrays, (GLenum mode, GLint first, GLsizei count))                                   \
    X(void, DrawBuffer, (GLenum buf))                                                                \
    X(void, DrawBuffers, (GLsizei n, const GLenum* bufs))                                            \
    X(void, BindBuffer, (GLenum target, GLuint buffer))                                              \
    X(void, GenBuffers, (GLsizei n, GLuint * buffers))                                               \
    X(void, DeleteBuffers, (GLsizei n, const GLuint* buffers))                                       \
    X(void, BufferData, (GLenum target, GLsizeiptr size, const void* data, GLenum usage))            \
    X(void, GenFramebuffers, (GLsizei n, GLuint * ids))                                              \
    X(void, DeleteFramebuffers, (GLsizei n, const GLuint* ids))                                      \
    X(void, BindFramebuffer, (GLenum target, GLuint framebuffer))                                    \
    X(void, FramebufferTexture2D, (GLenum target, GLenum attachment, GLenum textarget,               \
                                   GLuint texture, GLint level))                                     \
    X(GLenum, CheckFramebufferStatus, (GLenum target))                                               \
    X(void, GenRenderbuffers, (GLsizei n, GLuint * ids))                                             \
    X(void, DeleteRenderbuffers, (GLsizei n, const GLuint* ids))                                     \
    X(void, BindRenderbuffer, (GLenum target, GLuint renderbuffer))                                  \
    X(void, RenderbufferStorage, (GLenum target, GLenum internalformat, GLsizei w, GLsizei h))       \
    X(void, FramebufferRenderbuffer, (GLenum target, GLenum attachment, GLenum rbtarget,             \
                                      GLuint renderbuffer))                                          \
    X(GLuint, CreateShader, (GLenum type))                                                           \
    X(void, ShaderSource, (GLuint shader, GLsizei count, const GLchar* const* string,                \
                           const GLint* length))                                                     \
    X(void, CompileShader, (GLuint shader))                                                          \
    X(void, GetShaderiv, (GLuint shader, GLenum pname, GLint * params))                              \
    X(void, GetShaderInfoLog, (GLuint shader, GLsizei bufSize, GLsizei * length, GLchar * log))      \
    X(void, DeleteShader, (GLuint shader))                                                           \
    X(GLuint, CreateProgram, (void))                                                                 \
    X(void, AttachShader, (GLuint program, GLuint shader))                                           \
    X(void, LinkProgram, (GLuint program))                                                           \
    X(void, GetProgramiv, (GLuint program, GLenum pname, GLint * params))                            \
    X(void, GetProgramInfoLog, (GLuint program, GLsizei bufSize, GLsizei * length, GLchar * log))    \
    X(void, DeleteProgram, (GLuint program))                                                         \
    X(void, UseProgram, (GLuint program))                                                            \
    X(GLint, GetAttribLocation, (GLuint program, const GLchar* name))                                \
    X(GLint, GetUniformLocation, (GLuint program, const GLchar* name))                               \
    X(void, GetActiveUniform, (GLuint program, GLuint index, GLsizei bufSize, GLsizei * length,      \
                               GLint * size, GLenum * type, GLchar * name))                          \
    X(void, GetUniformfv, (GLuint program, GLint location, GLfloat * params))                        \
    X(void, GetUniformiv, (GLuint program, GLint location, GLint * params))                          \
    X(void, Uniform1i, (GLint location, GLint v0))                                                   \
    X(void, Uniform1f, (GLint location, GLfloat v0))                                                 \
    X(void, Uniform1fv, (GLint location, GLsizei count, const GLfloat* value))                       \
    X(void, Uniform2fv, (GLint location, GLsizei count, const GLfloat* value))                       \
    X(void, Uniform3fv, (GLint location, GLsizei count, const GLfloat* value))                       \
    X(void, Uniform4fv, (GLint location, GLsizei count, const GLfloat* value))                       \
    X(void, Uniform1iv, (GLint location, GLsizei count, const GLint* value))                         \
    X(void, Uniform2iv, (GLint location, GLsizei count, const GLint* value))                         \
    X(void, Uniform3iv, (GLint location, GLsizei count, const GLint* value))                         \
    X(void, Uniform4iv, (GLint location, GLsizei count, const GLint* value))                         \
    X(void, UniformMatrix2fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* v)) \
    X(void, UniformMatrix3fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* v)) \
    X(void, UniformMatrix4fv, (GLint location, GLsizei count, GLboolean transpose, const GLfloat* v)) \
    X(void, EnableVertexAttribArray, (GLuint index))                                                 \
    X(void, DisableVertexAttribArray, (GLuint index))                                                \
    X(void, VertexAttribPointer, (GLuint index, GLint size, GLenum type, GLboolean normalized,       \
                                  GLsizei stride, const void* pointer))

// Holds one function pointer per row of KILN_GL_FUNCTIONS, in list order, each null until
// GL_LoadFunctions stores a resolved address; an entry the loader could not find keeps its old
// value, so on a fresh table it stays null and calling through it is a call through null. Being a
// plain struct of pointers, it can be copied whole, which gives a test one assignment to snapshot
// the table and one to restore it after replacing entries.
struct GLFunctions {
// Turns a row into a member declaration: X(void, Enable, (GLenum cap)) becomes
// void(*Enable)(GLenum cap) = nullptr; and X(GLenum, GetError, (void)) becomes
// GLenum(*GetError)(void) = nullptr;. The name carries no gl prefix, so calls read
// g_GL.Enable(GL_BLEND) while the loader rebuilds the full name glEnable from the same token. The
// default member initialiser means even a GLFunctions made on the stack starts all-null rather
// than holding indeterminate pointers.
#define KILN_GL_MEMBER(ret, name, params) ret(*name) params = nullptr;
    // Expands every row in place, so member order and count follow the list exactly; the helper
    // macro is undefined right after, leaving its name free for other expansions of the list.
    KILN_GL_FUNCTIONS(KILN_GL_MEMBER)
#undef KILN_GL_MEMBER
};

// Defined in GL_Functions.cpp as a namespace-scope object, so its pointers are null from static
// initialisation before any code runs, with no initialisation order between translation units to
// depend on. Each call site loads the pointer from this object at the moment of the call, so
// storing a new address in one member changes what every later call through that member reaches.
extern GLFunctions g_GL;

// Resolves one GL entry point by its full name ("glEnable"); null when absent.
using GLProcLoader = void* (*)(const char* name);

// Fills g_GL through the loader. Returns true when every entry was found;
// otherwise prints "OpenGL: missing entry point %s\n" for each absent one and
// returns false (the table keeps what it found).
bool GL_LoadFunctions(GLProcLoader loader);

// Opens the GL library ("libGL.so.1", else "libGL.so") and fills g_GL through
// its glXGetProcAddressARB. For programs that made their context without the
// window layer (tests, benchmarks). False when the library or an entry is
// missing.
bool GL_LoadFunctionsFromLibrary();
