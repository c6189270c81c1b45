// GLSL programs of the renderer, and the filter buffers with the mask pass.
//
// A GLProgram builds its program from shader pieces (source text, or the
// path of a file holding it), each compiled and attached in order; the last
// one links. Uniform values are kept by name and handed to the program each
// time it is switched on. Programs are fragment programs in the
// fixed-function-compatible dialect (gl_TexCoord[0] in, gl_FragColor out).
// Every call runs on the thread that has the context current.
#pragma once

#include <windows.h>

#include <GL/glew.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "render/gltexture.h"
#include "runtime/mediahelpers.h"

// A uniform value: kind 1 one float, 2 / 3 / 4 a vector of that size, 16 a
// 4 x 4 matrix (column-major, not transposed), -1 an integer kept as a float
// (applied rounded half away from zero); other kinds apply nothing.
struct GLUniformValue {
  float values[16] = {};
  int32_t kind = 0;
};

// Sends a value to a linked program: S_FALSE for kind 0, E_INVALIDARG when
// the program has no such uniform, E_FAIL when GL reports an error.
HRESULT GLUniformSet(const GLUniformValue& value, GLuint program, const char* name);

// Writes `text` with its printf-style number placeholders (%d, %i, %u, %f,
// %e, %g with flags "-+#0", width and precision) replaced by `numbers` in
// order. Only as many placeholders as there are numbers are replaced; every
// other '%' (GLSL's modulo, a placeholder without a number, "%%", "%s" ...)
// stays as it is written: shader text, also text read from a file, never
// directs the formatter.
std::string ShaderTextFormat(const char* text, const double* numbers, size_t count);

class GLProgram {
 public:
  GLProgram() = default;
  ~GLProgram();
  GLProgram(const GLProgram&) = delete;
  GLProgram& operator=(const GLProgram&) = delete;

  // Compiles a piece of `type` from `text` (or from the file `text` names),
  // its placeholders filled with `numbers` (ShaderTextFormat), attaches it
  // (the program is created with the first piece) and links when `link`.
  // E_FAIL when compiling or linking fails (the log is traced), E_OUTOFMEMORY
  // when no program can be created, E_INVALIDARG for no text, E_FAIL for a
  // named file that cannot be read.
  HRESULT AddShader(const char* text, GLenum type, bool link, std::initializer_list<double> numbers = {});
  HRESULT AddShader(const char* text, GLenum type, bool link, const double* numbers, size_t count);
  // Switches the program on (sending the kept uniform values) or off. False
  // without a program, or when GL reports an error (other than
  // GL_INVALID_ENUM) on switching it on.
  bool Use(bool on);
  // Keep a value for the next Use(true): E_INVALIDARG for no name; a null
  // value removes the name's value; S_FALSE otherwise.
  HRESULT UniformSetInt(const char* name, const int32_t* value);
  HRESULT UniformSetFloat(const char* name, const float* value);
  // Any kind of value (vectors, matrices); the same rules.
  HRESULT UniformSet(const char* name, const GLUniformValue* value);
  bool IsBuilt() const { return program_ != 0; }
  // Deletes the shaders and the program; the kept uniform values stay.
  void Release();

  GLuint GetProgram() const { return program_; }
  size_t ShaderCount() const { return shaders_.size(); }
  // The kept values in order (for diagnostics and tests).
  const std::vector<std::pair<std::string, GLUniformValue>>& PendingUniforms() const { return pending_; }

 private:
  struct Shader {
    GLuint name;
    bool attached;
  };
  GLuint program_ = 0;
  std::vector<Shader> shaders_;  // in creation order, also those that failed to compile
  std::vector<std::pair<std::string, GLUniformValue>> pending_;
};

// The program operations under the names other parts of the system use.
inline HRESULT GLProgramShaderAdd(GLProgram& program, const char* text, GLenum type, bool link,
                                  std::initializer_list<double> numbers = {}) {
  return program.AddShader(text, type, link, numbers);
}
inline bool GLProgramUse(GLProgram& program, bool on) { return program.Use(on); }
inline void GLProgramRelease(GLProgram& program) { program.Release(); }
