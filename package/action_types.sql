-- The post-build table step of the sample packages. wixl writes the CustomAction table as far as
-- its WiX subset goes; the build then applies every statement below to each built package with
-- msitools' msibuild (one statement per line; lines that start with "--" and empty lines are
-- skipped), before the package is signed. Package authors who build with the WiX toolset get the
-- same types from its own attributes and need none of this.
--
-- RestartExplorer and StartClient: on a multi-session host a deferred action without the
-- Terminal-Server-aware bit runs as LocalSystem even when impersonated, and wixl ignores
-- TerminalServerAware. 17409 = 1 (DLL in the Binary table) + 0x400 (deferred) + 0x4000 (TS aware).
UPDATE CustomAction SET Type = 17409 WHERE Action = 'RestartExplorer' OR Action = 'StartClient'
--
-- StopClient, TestDrivers and CheckQuillmereRegistry, and every type-51 property setter: wixl gives
-- the immediate DLL actions 2049 and the setters 2099, each with msidbCustomActionTypeNoImpersonate
-- (0x800), which only deferred actions may carry (ICE68). They become plain 1 (DLL in the Binary
-- table) and 51 (set a property).
UPDATE CustomAction SET Type = 1 WHERE Action = 'StopClient' OR Action = 'TestDrivers' OR Action = 'CheckQuillmereRegistry'
UPDATE CustomAction SET Type = 51 WHERE Type = 2099
