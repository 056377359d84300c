// The download's completion: the callback through which a finished attachment
// download reaches the service that started it.
//
// It holds the service weakly and owns its copy of the file extension. When it
// runs (once, on a platform thread) it upgrades the reference for exactly the
// duration of the staging; if the service is gone it does nothing at all.
#pragma once

#include <memory>
#include <string>

#include "platform/NSURLSession.h"

class NotificationService;

NSURLSessionDownloadCompletion attachmentDownloadCompletion(
    std::weak_ptr<NotificationService> service,
    std::string fileExtension);
