// Product and file version of both DLLs, shown in their version resources.
#pragma once

#define QM_VERSION_MAJOR 1
#define QM_VERSION_MINOR 0
#define QM_VERSION_PATCH 0
#define QM_VERSION_TEXT "1.0.0.0"
#define QM_PRODUCT_NAME "Quillmere"
#define QM_COMPANY_NAME "Quillmere"
