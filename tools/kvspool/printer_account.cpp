#include "tools/kvspool/printer_account.h"

#include <cstdio>
#include <vector>

#include "tools/kvspool/host_text.h"
#include "tools/kvspool/spooler_calls.h"

namespace kvspool {

Outcome PrintPrinter(HANDLE printer, const char *indent) {
    PrinterSummary summary;
    if (Outcome read = DescribePrinter(printer, &summary); !read) return read;
    DriverSummary driver;
    if (Outcome read = DescribePrinterDriver(printer, &driver); !read) return read;

    std::printf("Printer %s\n", Quoted(summary.name).c_str());
    std::printf("%sport                %s\n", indent, Narrow(summary.port).c_str());
    std::printf("%sprint processor     %s, datatype %s\n", indent, Narrow(summary.printProcessor).c_str(),
                Narrow(summary.datatype).c_str());
    std::printf("%sattributes          %s\n", indent, FormatAttributes(summary.attributes).c_str());
    if (!summary.comment.empty()) std::printf("%scomment             %s\n", indent, Narrow(summary.comment).c_str());
    if (!summary.location.empty()) std::printf("%slocation            %s\n", indent, Narrow(summary.location).c_str());
    if (!summary.shareName.empty())
        std::printf("%sshare name          %s\n", indent, Narrow(summary.shareName).c_str());
    std::printf("%sdriver              %s (version %lu)\n", indent, Quoted(driver.name).c_str(),
                static_cast<unsigned long>(driver.version));
    std::printf("%s  configuration file  %s\n", indent, Narrow(driver.configFile).c_str());
    std::printf("%s  data file           %s\n", indent, Narrow(driver.dataFile).c_str());
    std::printf("%s  driver file         %s\n", indent, Narrow(driver.driverPath).c_str());
    std::printf("%sprinter data:\n", indent);
    return PrintPrinterData(printer, indent);
}

Outcome PrintPrinterData(HANDLE printer, const char *indent) {
    std::vector<PrinterDataValue> values;
    if (Outcome listed = ListPrinterData(printer, &values); !listed) return listed;
    if (values.empty()) std::printf("%s  (none)\n", indent);
    for (const PrinterDataValue &value : values) {
        std::printf("%s  %-20s %-12s %s\n", indent, Quoted(value.name).c_str(), RegistryTypeName(value.type),
                    FormatValueData(value).c_str());
    }
    return Outcome::Ok();
}

}  // namespace kvspool
