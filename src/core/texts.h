#pragma once

// The program's own texts that more than one place shows, verbatim.

namespace mmt::texts {

inline constexpr const char* kWindowTitle = "SIFT 双地图跟点 (逻辑与显示分离)";
inline constexpr const char* kStartupFailedTitle = "启动失败";
inline constexpr const char* kStartupFailed = "程序启动失败：\n";  // the reason follows
inline constexpr const char* kFrameStepFailed = "跟踪线程异常: ";  // the reason follows

}  // namespace mmt::texts
