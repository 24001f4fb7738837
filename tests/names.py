"""The reader and the ten extractors, in the module's table order."""

EXTRACTORS = [
    "_read_lines",
    "ap_hostname_from_run_header",
    "ap_model_from_log",
    "ap_ip_from_run_header",
    "cnssdaemon_log_present",
    "primary_version_check",
    "backup_version_check",
    "current_boot_partition",
    "image_integrity_failed",
    "part2_mem_available_mb",
    "part1_mem_available_mb",
]
