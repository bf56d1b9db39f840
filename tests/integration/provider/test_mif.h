// The component the tests install: a scalar group with writable values and a keyed table.
#pragma once

namespace dmi::provider::test {

// Supplies MIF texts as string constants: a full widget component, the same widget in French, a
// component that does not parse, and a lone group. The MIF raw-string delimiter lets quotes and
// parentheses such as String(64) stand unescaped. In the widget, the Slot group has a Key but no
// ID, so it is the template for the Slots table, which names the same class and carries ID 3. Key
// = 1 picks Index, so the rows are found by 1 and 2.
inline constexpr const char *kWidgetMif = R"MIF(Start Component
  Name = "Test Widget"
  Language = "en|US|iso8859-1"
  Description = "a widget of the provider tests"
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    ID = 1
    Start Attribute
      Name = "Manufacturer" ID = 1 Type = String(64) Value = "Tests Inc"
    End Attribute
    Start Attribute
      Name = "Product" ID = 2 Type = String(64) Value = "Widget"
    End Attribute
  End Group
  Start Group
    Name = "Settings"
    Class = "TESTS|Settings|1.0"
    ID = 2
    Start Attribute
      Name = "Level" ID = 1 Type = Integer Access = Read-Write Value = 5
    End Attribute
    Start Attribute
      Name = "Label" ID = 2 Type = String(8) Access = Read-Write Value = "none"
    End Attribute
    Start Attribute
      Name = "Model" ID = 3 Type = String(8) Value = "W-1"
    End Attribute
  End Group
  Start Group
    Name = "Slot"
    Class = "TESTS|Slot|1.0"
    Key = 1
    Start Attribute
      Name = "Index" ID = 1 Type = Integer Value = 0
    End Attribute
    Start Attribute
      Name = "Card" ID = 2 Type = String(16) Access = Read-Write Value = "empty"
    End Attribute
  End Group
  Start Table
    Name = "Slots"
    Class = "TESTS|Slot|1.0"
    ID = 3
    { 1, "disk" }
    { 2, "net" }
  End Table
End Component
)MIF";

// The Manufacturer attribute has no End Attribute before End Group, and that is the only break in
// the block structure. Keep the rest well formed, so that a rejection can come from nothing else.
inline constexpr const char *kBrokenMif = R"MIF(Start Component
  Name = "Broken"
  Language = "en|US|iso8859-1"
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    ID = 1
    Start Attribute
      Name = "Manufacturer" ID = 1 Type = String(64) Value = "x"
  End Group
End Component
)MIF";

// Class strings, IDs, keys, types, access and values match kWidgetMif; only the language and the
// display names differ, and there is no description. Change both texts together, or lookups by
// class or ID will differ between languages.
inline constexpr const char *kFrenchWidgetMif = R"MIF(Start Component
  Name = "Gadget de test"
  Language = "fr|FR|iso8859-1"
  Start Group
    Name = "ComponentID"
    Class = "DMTF|ComponentID|001"
    ID = 1
    Start Attribute
      Name = "Fabricant" ID = 1 Type = String(64) Value = "Tests Inc"
    End Attribute
    Start Attribute
      Name = "Produit" ID = 2 Type = String(64) Value = "Widget"
    End Attribute
  End Group
  Start Group
    Name = "Reglages"
    Class = "TESTS|Settings|1.0"
    ID = 2
    Start Attribute
      Name = "Niveau" ID = 1 Type = Integer Access = Read-Write Value = 5
    End Attribute
    Start Attribute
      Name = "Etiquette" ID = 2 Type = String(8) Access = Read-Write Value = "none"
    End Attribute
    Start Attribute
      Name = "Modele" ID = 3 Type = String(8) Value = "W-1"
    End Attribute
  End Group
  Start Group
    Name = "Emplacement"
    Class = "TESTS|Slot|1.0"
    Key = 1
    Start Attribute
      Name = "Index" ID = 1 Type = Integer Value = 0
    End Attribute
    Start Attribute
      Name = "Carte" ID = 2 Type = String(16) Access = Read-Write Value = "empty"
    End Attribute
  End Group
  Start Table
    Name = "Emplacements"
    Class = "TESTS|Slot|1.0"
    ID = 3
    { 1, "disk" }
    { 2, "net" }
  End Table
End Component
)MIF";

// A group without an enclosing component. Its ID 7 is clear of the IDs 1 to 3 used by the widget
// texts.
inline constexpr const char *kCounterGroupMif = R"MIF(Start Group
  Name = "Counters"
  Class = "TESTS|Counters|1.0"
  ID = 7
  Start Attribute
    Name = "Resets" ID = 1 Type = Counter Value = 3
  End Attribute
End Group
)MIF";

} // namespace dmi::provider::test
