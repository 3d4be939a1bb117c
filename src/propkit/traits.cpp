/*
 * Defines two property catalogues as text and a registry that describes them by trait name. While
 * the process starts, the initialiser at the end calls TraitRegistry, which passes each text to
 * the init of a short-lived trait and stores that trait's help beside a copy of the text. Later
 * calls return the same map. The version accessors of NetaDeviceTrait do not use the registry:
 * they go through Text, which reads the values held by the one device trait they are called on.
 */
#include "propkit/traits.h"

namespace propkit {

// Both texts: a YAML list, one row per property, fields in the order key,
// type, help, getter, setter, each line ending in a line feed.
extern const std::string_view kNetaDeviceSpec = R"(- help: A网设备属性
- key: altitude
  type: float64
  help: 设备所在地海拔
- key: appVer
  help: 基站APP或红外相机视频固件版本号
  getter: app_ver
- key: diskCap
  type: int64
  help: 相机SD卡容量（单位KB）
- key: diskUsed
  type: int64
  help: 相机SD卡已使用（单位KB）
- key: fileLeft
  type: int64
  help: 剩余未发文件（照片+视频）数
- key: habitat
  help: 生境编号
  getter: habitat
- key: hwVer
  type: int64
  help: 硬件版本号
  getter: hw_ver
- key: install_tx
  type: int64
  help: 设备安装时间戳（毫秒级）
  getter: install_tx
- key: lastNbRssi
  type: int64
  help: 窄带RSSI
  getter: nb_rssi
- key: lastNbSnr
  type: int64
  help: 窄带SNR
  getter: nb_snr
- key: lastWbRssi
  type: int64
  help: 宽带RSSI
  getter: wb_rssi
- key: last_tx
  type: int64
  help: 设备最后一次传输文件的时间戳（毫秒级）
- key: latitude
  type: float64
  help: 设备所在地纬度
- key: longitude
  type: float64
  help: 设备所在地经度
- key: name
  help: 基站名称
  getter: name
- key: nbCqi
  type: int64
  help: 窄带信号质量（0=好;1=可用;2=差;4=不可用）
- key: nbNoise
  type: int64
  help: 窄带底噪
  getter: nb_noise
- key: online
  type: bool
  help: 是否在线（按最后一次心跳距今时间计算）
  getter: online
- key: parent
  type: int64
  help: 上级基站teskID
  getter: parent
- key: photoNum
  type: int64
  help: 累计照片拍摄数量
  getter: photo_num
- key: photo_up
  type: int64
  help: 累计上传的照片数
  getter: photo_up
- key: photo_up24
  type: int64
  help: 24小时累积上传数
  getter: photo_up24
- key: power
  type: int64
  help: 剩余电量，百分比
  getter: power
- key: pttVer
  help: 基站PTT版本
  getter: ptt_ver
- key: rawType
  type: int64
  help: 设备类型（0=根基站;1=非根基站;2=相机;3=对讲机）
- key: rdtVer
  help: 基站RDT版本
  getter: rdt_ver
- key: rebootCount
  type: int64
  help: 基站重启次数
- key: regNbRssi
  type: int64
  help: 注册时窄带信号强度
- key: regNbSnr
  type: int64
  help: 注册时窄带信噪比
- key: regWbRssi
  type: int64
  help: 注册时宽带信号强度
- key: regWbSnr
  type: int64
  help: 注册时宽带信噪比
- key: romVer
  help: 基站ROM版本
  getter: rom_ver
- key: rtcTime
  type: int64
  help: RTC时间
- key: serial
  help: 设备系列号
  getter: serial
- key: swVer
  type: int64
  help: 通信固件版本号
- key: type
  help: 设备类型（station;camera;talkie;unknown）
  getter: type
- key: upTime
  type: int64
  help: 启动后运行时间
- key: uploadChannel
  help: 上传通道
  getter: upload_via
- key: usersn
  help: 设备编号（用户编辑）
  getter: user_sn
  setter: true
- key: ver
  type: int64
  help: 和swver相同
- key: videoNum
  type: int64
  help: 累计拍摄视频数量
  getter: video_num
- key: voltage
  type: int64
  help: 电池电压
  getter: voltage
- key: wbCqi
  type: int64
  help: 宽带信号质量（0=好;1=可用;2=差;4=不可用）
- key: wbNoise
  type: int64
  help: 宽带底噪
  getter: wb_noise
)";

// The first row carries the catalogue's own help and no key, so the 24 rows give 23 properties.
// Each property here spells out its type, even string, while the A-network text leaves it out for
// rows such as appVer. The text starts right after the opening parenthesis and the closing one
// stands at the start of a line, so there is no blank first line and exactly one line feed at the
// end. A changed row also affects the byte size given in traits.h and the key count in
// traits_test.cpp.
extern const std::string_view kNetbNodeSpec = R"(- help: B网节点属性
- key: ap_ver
  type: string
  help: ap版本
- key: dns
  type: string
  help: DNS服务器地址
- key: gateway
  type: string
  help: 网关IP地址
- key: ip
  type: string
  help: 静态IP地址
- key: ip_type
  type: int64
  help: 0=DHCP；1=静态
- key: lan_td
  type: bool
  help: LAN网口是否开启
- key: mask
  type: string
  help: IP地址掩码
- key: mcu_ver
  type: string
  help: mcu版本
- key: model
  type: string
  help: 设备型号
- key: node_name
  type: string
  help: 节点名称
  getter: node_name
- key: node_type
  type: int64
  help: 节点类型：0=主节点；1=子节点
- key: online
  type: bool
  help: 是否在线
  getter: online
  setter: true
- key: remark
  type: string
  help: 备注
- key: rx
  type: int64
  help: 接收速率（byte/sec）
- key: tx
  type: int64
  help: 发送速率（byte/sec）
- key: usb_dtpl
  type: bool
  help: usb票据打印机是否开启
- key: usb_dtpl_ip
  type: string
  help: USB票据打印机IP
- key: wan
  type: int64
  help: WAN设置（0：不是网关；1：有线网口；2：无线网口）
- key: wan_wf_pwd
  type: string
  help: WiFi密码
- key: wan_wf_ssid
  type: string
  help: WiFi SSID
- key: wf_hs
  type: bool
  help: WiFi热点是否开启
- key: wf_hs_pwd
  type: string
  help: WiFi热点密码
- key: wf_hs_ssid
  type: string
  help: WiFi热点SSID
)";

// The key is the catalogue's key, such as romVer, not the getter's name rom_ver. The error from
// value is not looked at: the type of the result alone decides, so a caller cannot tell a missing
// property from one stored as empty text.
std::string NetaDeviceTrait::Text(const std::string& key) const {
  const auto [v, err] = value(key);
  // Gives null unless the value holds a string, so a number or a truth value comes back as empty
  // text and is not converted.
  const auto* s = std::get_if<std::string>(&v);
  return s ? *s : "";
}

const std::map<std::string, TraitInfo>& TraitRegistry() {
  // A local static is built once, on the first call, even when several threads or another file's
  // initialiser get here first. Both catalogue texts are usable by then, as they are constants
  // that need no start-up code.
  static const auto* const registry = [] {
    auto* r = new std::map<std::string, TraitInfo>();
    // The trait is needed only to get the help out of the text and goes away with this lambda, so
    // the entry keeps its own strings.
    NetaDeviceTrait neta;
    (void)neta.init(kNetaDeviceSpec);
    (*r)["NetaDeviceTrait"] = TraitInfo{"NetaDeviceTrait", neta.help(), std::string(kNetaDeviceSpec)};
    NetbNodeTrait netb;
    (void)netb.init(kNetbNodeSpec);
    (*r)["NetbNodeTrait"] = TraitInfo{"NetbNodeTrait", netb.help(), std::string(kNetbNodeSpec)};
    // The map is never deleted, so references to it stay valid while other static objects are
    // destroyed at exit.
    return r;
  }();
  return *registry;
}

namespace {

// Fills the registry as the process starts.
[[maybe_unused]] const bool kRegistered = (TraitRegistry(), true);

}  // namespace

}  // namespace propkit
