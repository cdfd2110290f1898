#pragma once
// Every text the window shows, in one place.
#include <string_view>

namespace tarnwick::texts {

inline constexpr std::string_view description =
    "该程序旨在通过COM端口对PIC18单片机进行编程。 注意。 在微控制器中需要引导加载程序。"
    "Tarnwick 开源项目 ";
inline constexpr std::string_view version = "v1.00";
inline constexpr std::string_view title = "Tarnwick";

inline constexpr std::string_view program_button = "需要刷新";
inline constexpr std::string_view open_button = "需要打开";
inline constexpr std::string_view connect = "连接";
inline constexpr std::string_view disconnect = "断开";

inline constexpr std::string_view disconnected = "断线";
inline constexpr std::string_view connecting = "正在进行连接";
// Connect has had no answer for a while; it goes on asking.
inline constexpr std::string_view device_silent = "设备没有应答，请复位设备或检查端口和波特率";
inline constexpr std::string_view port_busy = "该端口现在很忙";
// Why a port could not be opened: the status names it (该端口现在很忙 for a
// port another program holds), and the line under it has it with the
// system's own words after it.
inline constexpr std::string_view port_not_found = "找不到该端口";
inline constexpr std::string_view port_permission_denied = "没有权限打开该端口";
inline constexpr std::string_view port_in_use = "该端口已被其他程序占用";
inline constexpr std::string_view port_not_serial = "这不是串口";
inline constexpr std::string_view port_settings_refused = "该端口不接受这个波特率";
inline constexpr std::string_view port_failed = "无法打开该端口";
inline constexpr std::string_view choose_port = "请选择或输入串口";
inline constexpr std::string_view choose_rate = "请选择或输入波特率";
inline constexpr std::string_view choose_firmware = "设备已连接请选择固件文件";
inline constexpr std::string_view encrypted_bootloader = "加密的引导程序";
inline constexpr std::string_view plain_bootloader = "未加密的引导程序";

inline constexpr std::string_view file_too_large = "档案大小超";
inline constexpr std::string_view ready_to_program = "该设备已准备好进行编程";
inline constexpr std::string_view size_refused = "文件大小不适合";
inline constexpr std::string_view upgrading = "固件升级";
inline constexpr std::string_view complete = "固件完成";
// The device said done before the whole image went out: not a finished image.
inline constexpr std::string_view ended_early = "设备在固件发送完之前结束了升级";
// A run has heard nothing from the device for a while.
inline constexpr std::string_view device_not_answering = "设备没有响应";
// The device asked for the same block again and again: the run stops without finish.
inline constexpr std::string_view endless_requests = "设备反复要求重发同一数据块，升级已停止";
// On the reason line when a run ends before the device has the whole image.
inline constexpr std::string_view run_stopped_partial = "编程中断，设备中的固件不完整";
inline constexpr std::string_view device_restarted = "设备在升级中重新启动，设备中的固件不完整";
// On the reason line after Connect when the adapter holds replies back, with
// what it costs and how to change it after it.
// On the reason line after Connect when the browser had granted the page one
// port and Connect took it without the chooser, with the port's name after it.
inline constexpr std::string_view granted_port = "已使用浏览器授权的串口";
inline constexpr std::string_view slow_adapter = "串口适配器的延迟计时器会拖慢编程";
// On the reason line when the port went away with no run on.
inline constexpr std::string_view line_lost = "串口连接中断";
// On the reason line after 档案大小超: the file's size and the largest the device takes.
inline constexpr std::string_view file_bytes = "文件大小";
inline constexpr std::string_view bytes_unit = "字节";
inline constexpr std::string_view at_most = "最大";
// The message of a rate (or any number) that is not a whole number.
inline constexpr std::string_view not_an_integer = "不是有效的整数";
// After a typed rate outside what a port takes, before the range.
inline constexpr std::string_view rate_out_of_range = "不是可用的波特率，波特率为";
// On the reason line after Open, with the reader's own words after them.
inline constexpr std::string_view hex_loaded = "已载入";
// The line after Open: the file's name, size and CRC-32; for a HEX file what
// goes to the device and what was left out.
inline constexpr std::string_view image_sent_range = "发送";
inline constexpr std::string_view address_to = "至";
inline constexpr std::string_view left_out_prefix = "未发送程序存储器以外的";
// The port box's tooltip: the port's whole name and what the system knows
// of the adapter behind it.
inline constexpr std::string_view port_label = "端口";
inline constexpr std::string_view adapter_maker = "制造商";
inline constexpr std::string_view adapter_product = "产品";
inline constexpr std::string_view adapter_serial = "序列号";
inline constexpr std::string_view not_firmware = "这不是固件文件";
inline constexpr std::string_view bad_hex_file = "无法使用该文件";
// The box after 这不是固件文件 for a file that looks like text: a binary image
// can happen to, and 是 sends it byte for byte.
inline constexpr std::string_view send_as_is_question =
    "如果它确实是二进制固件映像（只是看起来像文本），可以按原样逐字节发送。要按原样发送吗？";
// Message boxes: what failed, with the program's and the system's own words
// after it.
inline constexpr std::string_view file_unreadable = "无法读取该文件";
inline constexpr std::string_view operation_failed = "操作失败";

}  // namespace tarnwick::texts
