// A MIF of a fictional product, using every form the reader accepts.
#pragma once

namespace dmi::provider::testing {

inline constexpr const char *kSampleMif = R"MIF(// A fictional pump controller.
Start Component
  Name = "Ashgrove " "PC-3"   // joined with the string before
  Description = "Line one\nTab\there \"quoted\" \x41\o102"
  Language = "en|US|iso8859-1"
  Start Path
    Name = "PC3 Agent"
    Unix = direct-interface
  End Path
  Start Enum
    Name = "Pump State"
    Type = Integer
    0 = "Stopped"
    1 = "Running"
    -1 = "Failed"
  End Enum
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    ID = 1
    Start Attribute
      Name = "Manufacturer" ID = 1 Type = String(64) Access = Read-Only Storage = Common
      Value = "Ashgrove Works"
    End Attribute
    Start Attribute
      Name = "Product" ID = 2 Type = DisplayString(64) Value = "PC-3"
    End Attribute
    Start Attribute
      Name = "Version" ID = 3 Type = String(8) Value = unknown
    End Attribute
    Start Attribute
      Name = "Serial Number" ID = 4 Type = String(64) Value = unsupported
    End Attribute
    Start Attribute
      Name = "Installation" ID = 5 Type = Date Value = "19990704120000.000000+060"
    End Attribute
    Start Attribute
      Name = "Verify" ID = 6
      Type = Start Enum 0 = "An error occurred" 7 = "Present and working" End Enum
      Value = 7
    End Attribute
  End Group
  Start Group
    Name = "Settings"
    Class = "ASHGROVE|Settings|001"
    ID = 2
    Pragma = "SNMP:1.3.6.1.4.1.99999"
    Start Attribute
      Name = "Flow Limit" ID = 1 Type = Integer Access = Read-Write Value = 0x20
    End Attribute
    Start Attribute
      Name = "Label" ID = 2 Type = String(8) Access = Read-Write Value = "main"
    End Attribute
    Start Attribute
      Name = "Secret" ID = 3 Type = Integer Access = Write-Only Value = 010
    End Attribute
    Start Attribute
      Name = "Pressure" ID = 4 Type = Gauge Value = *"PC3 Agent"
    End Attribute
    Start Attribute
      Name = "Mode" ID = 5 Type = "Pump State" Access = Read-Write Value = "Running"
    End Attribute
    Start Attribute
      Name = "Hours" ID = 6 Type = Counter64 Access = Read-Write Value = 18446744073709551615
    End Attribute
    Start Attribute
      Name = "Blob" ID = 7 Type = OctetString(4) Access = Read-Write Value = "\x00\xff"
    End Attribute
  End Group
  Start Group // no ID: template of the Pumps table
    Name = "Pump"
    Class = "ASHGROVE|Pump|001"
    Key = 1
    Description = "One pump"
    Start Attribute
      Name = "Index" ID = 1 Type = Integer Value = 0
    End Attribute
    Start Attribute
      Name = "State" ID = 2 Type = "Pump State" Access = Read-Write Value = "Stopped"
    End Attribute
    Start Attribute
      Name = "Label" ID = 3 Type = String(16) Access = Read-Write Value = "spare"
    End Attribute
  End Group
  Start Table
    Name = "Pumps"
    Class = "ASHGROVE|Pump|001"
    ID = 3
    { 2, "Running", "Inlet" }
    { 1, -1 }
    { 3, , "Outlet" }
  End Table
End Component
)MIF";

} // namespace dmi::provider::testing
