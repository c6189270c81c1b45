// GLSL programs.
#include "render/glprogram.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "gltrace.h"

using caldre::render::GLTrace;

namespace {

// One placeholder at `p` (just after the '%'): its length up to and
// including the conversion, or 0 when it is none.
size_t PlaceholderLength(const char* p) {
  size_t n = 0;
  while (p[n] && std::strchr("-+#0", p[n])) ++n;
  while (p[n] >= '0' && p[n] <= '9') ++n;
  if (p[n] == '.') {
    ++n;
    while (p[n] >= '0' && p[n] <= '9') ++n;
  }
  if (p[n] && std::strchr("diufFeEgG", p[n])) return n + 1;
  return 0;
}

// The text of a file when `text` names one that exists (false and no error
// otherwise); `error` when it exists but cannot be read.
bool ReadShaderFile(const char* text, std::string* content, bool* error) {
  *error = false;
  if (std::strchr(text, '\n') || std::strlen(text) >= 4096) return false;  // source text, not a path
  struct stat info {};
  if (::stat(text, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::ifstream file(text, std::ios::binary);
  if (!file) {
    *error = true;
    return true;
  }
  content->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  *error = file.bad();
  return true;
}

std::string InfoLog(GLuint object, bool program) {
  GLchar log[2048] = {};
  GLsizei length = 0;
  if (program) glGetProgramInfoLog(object, sizeof log, &length, log);
  else glGetShaderInfoLog(object, sizeof log, &length, log);
  return std::string(log, static_cast<size_t>(std::clamp<GLsizei>(length, 0, sizeof log)));
}

GLint RoundHalfAway(float v) {
  const double r = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
  return static_cast<GLint>(std::clamp(r, -2147483648.0, 2147483647.0));
}

}  // namespace

std::string ShaderTextFormat(const char* text, const double* numbers, size_t count) {
  std::string out;
  if (!text) return out;
  size_t used = 0;
  for (const char* p = text; *p;) {
    const size_t n = *p == '%' && used < count ? PlaceholderLength(p + 1) : 0;
    if (n == 0) {
      out.push_back(*p++);
      continue;
    }
    std::string spec(p, n + 1);
    const char conversion = spec.back();
    char piece[512];
    if (conversion == 'd' || conversion == 'i' || conversion == 'u') {
      spec.back() = 'd';
      spec.insert(spec.size() - 1, "ll");
      const double v = numbers[used];
      const long long whole = std::isnan(v) ? 0
                              : v >= 9.2e18  ? std::numeric_limits<long long>::max()
                              : v <= -9.2e18 ? std::numeric_limits<long long>::min()
                                             : static_cast<long long>(v);
      std::snprintf(piece, sizeof piece, spec.c_str(), whole);
    } else {
      std::snprintf(piece, sizeof piece, spec.c_str(), numbers[used]);
    }
    out += piece;
    ++used;
    p += n + 1;
  }
  return out;
}

HRESULT GLUniformSet(const GLUniformValue& value, GLuint program, const char* name) {
  if (value.kind == 0) return S_FALSE;
  const GLint location = glGetUniformLocation(program, name);
  if (location < 0) return E_INVALIDARG;
  switch (value.kind) {
    case 1: glUniform1f(location, value.values[0]); break;
    case 2: glUniform2fv(location, 1, value.values); break;
    case 3: glUniform3fv(location, 1, value.values); break;
    case 4: glUniform4fv(location, 1, value.values); break;
    case 16: glUniformMatrix4fv(location, 1, GL_FALSE, value.values); break;
    case -1: glUniform1i(location, RoundHalfAway(value.values[0])); break;
    default: break;
  }
  return glGetError() != GL_NO_ERROR ? E_FAIL : S_OK;
}

GLProgram::~GLProgram() { Release(); }

HRESULT GLProgram::AddShader(const char* text, GLenum type, bool link, std::initializer_list<double> numbers) {
  return AddShader(text, type, link, numbers.begin(), numbers.size());
}

HRESULT GLProgram::AddShader(const char* text, GLenum type, bool link, const double* numbers, size_t count) {
  if (!text) return E_INVALIDARG;
  std::string fileText;
  bool readError = false;
  if (ReadShaderFile(text, &fileText, &readError)) {
    if (readError) {
      GLTrace("GLProgram::AddShader: the shader file %s cannot be read", text);
      return E_FAIL;
    }
    text = fileText.c_str();
  }
  const std::string source = ShaderTextFormat(text, numbers, count);
  const GLuint shader = glCreateShader(type);
  if (shader == 0) return E_OUTOFMEMORY;
  shaders_.push_back({shader, false});
  const GLchar* sources[1] = {source.c_str()};
  const GLint lengths[1] = {static_cast<GLint>(source.size())};
  glShaderSource(shader, 1, sources, lengths);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled != GL_TRUE) {
    GLTrace("GLProgram::AddShader: the shader does not compile: %s", InfoLog(shader, false).c_str());
    return E_FAIL;
  }
  if (program_ == 0) {
    program_ = glCreateProgram();
    if (program_ == 0) return E_OUTOFMEMORY;
  }
  glAttachShader(program_, shader);
  shaders_.back().attached = true;
  if (link) {
    glLinkProgram(program_);
    GLint linked = GL_FALSE;
    glGetProgramiv(program_, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) {
      GLTrace("GLProgram::AddShader: the program does not link: %s", InfoLog(program_, true).c_str());
      return E_FAIL;
    }
  }
  return S_OK;
}

bool GLProgram::Use(bool on) {
  if (program_ == 0) return false;
  if (!on) {
    glUseProgram(0);
    return true;
  }
  glUseProgram(program_);
  const GLenum error = glGetError();
  if (error != GL_NO_ERROR && error != GL_INVALID_ENUM) {
    GLTrace("GLProgram::Use: GL error 0x%04X: %s", error, InfoLog(program_, true).c_str());
    return false;
  }
  for (const auto& [name, value] : pending_) GLUniformSet(value, program_, name.c_str());
  return true;
}

HRESULT GLProgram::UniformSet(const char* name, const GLUniformValue* value) {
  if (!name) return E_INVALIDARG;
  auto found = std::find_if(pending_.begin(), pending_.end(), [name](const auto& entry) { return entry.first == name; });
  if (!value) {
    if (found != pending_.end()) pending_.erase(found);
    return S_FALSE;
  }
  if (found != pending_.end()) found->second = *value;
  else pending_.emplace_back(name, *value);
  return S_FALSE;
}

HRESULT GLProgram::UniformSetInt(const char* name, const int32_t* value) {
  if (!value) return UniformSet(name, nullptr);
  GLUniformValue v;
  v.kind = -1;
  v.values[0] = static_cast<float>(*value);
  return UniformSet(name, &v);
}

HRESULT GLProgram::UniformSetFloat(const char* name, const float* value) {
  if (!value) return UniformSet(name, nullptr);
  GLUniformValue v;
  v.kind = 1;
  v.values[0] = *value;
  return UniformSet(name, &v);
}

void GLProgram::Release() {
  for (const Shader& shader : shaders_) {
    // Detaching one that failed to compile (never attached) would leave a
    // GL error behind for the next caller.
    if (program_ && shader.attached) glDetachShader(program_, shader.name);
    glDeleteShader(shader.name);
  }
  shaders_.clear();
  if (program_) glDeleteProgram(program_);
  program_ = 0;
}
