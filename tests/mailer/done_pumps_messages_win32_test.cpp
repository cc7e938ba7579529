// SPDX-License-Identifier: MIT
// MAIL_Done on Windows keeps the calling thread's window messages flowing
// while it waits for the worker: here the worker's delivery ends only when
// a message posted to the waiting thread's window has been dispatched.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/recording_transport.h"

namespace zel {
namespace {

constexpr UINT kReleaseMessage = WM_APP + 1;

test::RecordingTransport* theTransport = nullptr;
std::atomic<bool> dispatched{false};

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message != kReleaseMessage) return ::DefWindowProcA(window, message, w, l);
  dispatched = true;
  theTransport->ReleaseAll();
  return 0;
}

TEST(StopMailer, DispatchesTheWaitingThreadsMessages) {
  test::RecordingTransport transport;
  theTransport = &transport;
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = &WindowProc;
  windowClass.hInstance = ::GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "ZelPumpTest";
  ASSERT_NE(::RegisterClassA(&windowClass), 0);
  HWND window = ::CreateWindowExA(0, "ZelPumpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  // Should the wait not dispatch, this lets the worker go after a while so
  // that the test fails instead of hanging.
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 200 && !finished; ++i) ::Sleep(50);
    transport.ReleaseAll();
  });
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    transport.HoldDeliveries();
    ASSERT_EQ(library.ConfigureSmtp("mail.example", 25), 1);
    library.QueueMail("a@example.org", "", "held", "");
    ASSERT_TRUE(transport.WaitForDeliveries(1));
    ASSERT_TRUE(::PostMessageA(window, kReleaseMessage, 0, 0));
    library.StopMailer(true);  // returns once the worker has ended
    EXPECT_TRUE(dispatched) << "the message was not dispatched while the stop waited";
  }
  finished = true;
  watchdog.join();
  ::DestroyWindow(window);
  ::UnregisterClassA("ZelPumpTest", windowClass.hInstance);
  theTransport = nullptr;
}

}  // namespace
}  // namespace zel
