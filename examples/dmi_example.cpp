// A management application in a page: register with a DMI service provider, list its
// components, read a table, subscribe and receive an indication, unregister.
//
//   dmi-example-cpp [HOST[ENDPOINT]] [TRANSPORT]
//
// With no arguments it talks to the provider on this host over ncacn_ip_tcp, whose
// endpoint the host's endpoint mapper supplies.
#include <dmi/dmi.hpp>

#include <chrono>
#include <future>
#include <iostream>
#include <mutex>

static const char kMif[] =
    "Start Component\n"
    "  Name = \"Example Sensor\"\n"
    "  Language = \"en|US|iso8859-1\"\n"
    "  Start Group\n"
    "    Name = \"ComponentID\" Class = \"DMTF|ComponentID|001\" ID = 1\n"
    "    Start Attribute Name = \"Manufacturer\" ID = 1 Type = String(64) Value = \"Example\" End Attribute\n"
    "    Start Attribute Name = \"Product\" ID = 2 Type = String(64) Value = \"Sensor\" End Attribute\n"
    "  End Group\n"
    "End Component\n";

int main(int argc, char **argv) try {
    dmi::Session session(argc > 1 ? argv[1] : "127.0.0.1", argc > 2 ? argv[2] : "ncacn_ip_tcp");

    for (dmi::Component c : session.Components()) std::cout << "component " << c.id() << ": " << c.name() << "\n";

    // Group 1 of every component is its identity; attribute 2 is the product name.
    for (dmi::Row row : session.Rows(1, 1))
        std::cout << "provider product: " << std::get<std::string_view>(row[2]) << "\n";

    // Indications: listen, subscribe (the subscription and filter rows), cause one, wait for it.
    std::promise<DmiId> added;
    std::once_flag first;
    dmi::Handlers handlers;
    handlers.componentAdded = [&](const dmi::ComponentAdded &a) {
        std::cout << "indication from " << a.sender.address() << ": component " << a.component.id()
                  << " added: " << a.component.name() << std::endl;
        std::call_once(first, [&] { added.set_value(a.component.id()); });
    };
    dmi::Listener listener(handlers);
    dmi::Subscription subscription(session, listener);
    const DmiId compId = session.AddComponent({{DMI_MIF_FILE_DATA, kMif}});
    std::future<DmiId> arrival = added.get_future();
    const bool arrived = arrival.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    session.DeleteComponent(compId);
    if (!arrived || arrival.get() != compId) {
        std::cerr << "no indication for component " << compId << "\n";
        return 1;
    }
    std::cout << "done\n";
    return 0;
} catch (const std::exception &e) {
    std::cerr << e.what() << "\n";
    return 1;
}
