"""Programs that the services run (``python -m velkor_service_manager.programs.<name>``)."""
