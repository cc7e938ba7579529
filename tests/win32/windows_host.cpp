// SPDX-License-Identifier: MIT
// A Windows host program for the end-to-end test: it loads ZELMail.dll by
// path with LoadLibraryA, binds the five exports by their plain names and
// hands over the mails its driver writes on standard input, then calls
// MAIL_Done at once, as the documented call order has it, and FreeLibrary.
//
//   windows_host DLL SERVER PORT
//
// Input: for each mail four fields (to, from, subject, body), each as its
// length in bytes on a line of its own followed by the bytes; then a line
// "end". The host answers "queued N" once all N mails are handed over,
// and "done" after MAIL_Done and FreeLibrary.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Exports {
  int(__cdecl* init)(int);
  int(__cdecl* initSmtp)(const char*, unsigned);
  int(__cdecl* initMapi)(const char*, const char*, const char*);
  int(__cdecl* send)(const char*, const char*, const char*, const char*);
  void(__cdecl* done)();
};

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "windows_host: %s\n", why.c_str());
  std::exit(3);
}

template <typename F>
void Bind(HMODULE lib, const char* name, F& f) {
  f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
  if (f == nullptr) Fail(std::string("missing export ") + name);
}

std::string ReadLine() {
  std::string line;
  for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  return line;
}

// One length-prefixed field; false at "end".
bool ReadField(std::string* field) {
  const std::string length = ReadLine();
  if (length == "end" || length.empty()) return false;
  field->assign(std::strtoul(length.c_str(), nullptr, 10), '\0');
  if (!field->empty() && std::fread(field->data(), 1, field->size(), stdin) != field->size())
    Fail("input ended inside a field");
  return true;
}

void Tell(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) Fail("usage: windows_host DLL SERVER PORT");
  ::_setmode(::_fileno(stdin), _O_BINARY);
  HMODULE lib = ::LoadLibraryA(argv[1]);
  if (lib == nullptr) Fail("cannot load " + std::string(argv[1]));
  Exports x{};
  Bind(lib, "MAIL_Init", x.init);
  Bind(lib, "MAIL_InitSMTP", x.initSmtp);
  Bind(lib, "MAIL_InitMAPI", x.initMapi);
  Bind(lib, "MAIL_SendPlainMailQueued", x.send);
  Bind(lib, "MAIL_Done", x.done);

  if (x.init(0) != 1) Fail("MAIL_Init refused");
  // A MAPI library that is not there is refused and leaves the mode alone.
  if (x.initMapi("no-such-mapi-library.dll", "", "") != 0) Fail("MAIL_InitMAPI took a missing library");
  if (x.initSmtp(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))) != 1)
    Fail("MAIL_InitSMTP refused");
  int queued = 0;
  for (std::string to, from, subject, body; ReadField(&to);) {
    if (!ReadField(&from) || !ReadField(&subject) || !ReadField(&body)) Fail("incomplete mail");
    if (x.send(to.c_str(), from.c_str(), subject.c_str(), body.c_str()) != 0)
      Fail("MAIL_SendPlainMailQueued answered other than 0");
    ++queued;
  }
  Tell("queued " + std::to_string(queued));
  x.done();  // delivers every queued mail before it returns
  if (!::FreeLibrary(lib)) Fail("FreeLibrary failed");
  Tell("done");
  return 0;
}
