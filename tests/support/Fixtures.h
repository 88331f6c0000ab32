#pragma once

#include <string>
#include <string_view>

#include "kdf/api/layer4/Datagrams.h"

inline const std::string kDataDirectory = "/opt/kavex/wardline/PYX";
inline const std::string kProfilePath = kDataDirectory + "/PYX_ServiceProfile.xml";

// Deploys a profile with these elements below its root.
void WriteProfile(std::string_view elements);

// Element("Port", "2055") is <Port>2055</Port>.
std::string Element(std::string_view name, std::string_view contents);

// The final report on an outbound TCP flow that sent 200 bytes and received 100. The addresses decide the family.
APP_FLOW MakeFlowDatagram(uint32_t pid, const std::string& local = "192.0.2.1", uint16_t localPort = 40000,
                          const std::string& remote = "192.0.2.2", uint16_t remotePort = 443);

void SetName(FLOW_PROCESS& process, std::string_view name);
