#pragma once
// The main window: two tabs with every control of the program, the hub of all jobs.

#include "base/controls_host.h"
#include "base/job.h"
#include "base/job_host.h"
#include "base/ui/control_set.h"
#include "download/download_settings.h"
#include "fission/fission_settings.h"

#include <QWidget>

#include <memory>

class QCloseEvent;
class QSocketNotifier;

namespace xq {

class ProductionWindow;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The creation steps: caption, save folder, data and bin folders, restoring the settings,
    // the category list, and the encoder check job. Separate from the constructor so tests
    // can point the run folder elsewhere first.
    void initialize();
    // Saves the control states into the settings file and reports on the status line.
    bool save_settings();

    ControlSet& controls() { return m_controls; }
    // What the window's jobs report to: its controls.
    JobHost& host() { return m_host; }
    // The jobs' settings, kept current with the controls on every change.
    const DownloadSettingsCell& download_settings() const { return m_download_settings; }
    const FissionSettingsCell& fission_settings() const { return m_fission_settings; }
    // The echo line that announces a crash report of the last run (local text).
    static std::string crash_notice();
    JobHandle& download_job() { return m_download.job; }
    JobHandle& fission_job() { return m_fission.job; }
    // Every job the window starts; closing the window stops them.
    JobOwner& jobs() { return m_jobs; }
    // Opens the window "生产记录" (made at its first opening), or brings it to the front.
    void show_production_window();
    ProductionWindow* production_window() const { return m_production.get(); }
    // From now on SIGTERM, SIGINT and SIGHUP (a logout, `kill`, a service manager, a closed
    // terminal) end the program as a close of the window does, without any box: the runs end,
    // the settings are saved, the run-end notice reaches the robots, the jobs stop, the event
    // loop ends with status 0.
    void stop_on_signals();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void connect_buttons();
    void fill_categories();
    // Follows every edit, switch and choice of the controls into the settings cells.
    void follow_settings();
    void refresh_settings();
    // What a close and a stop signal share: the runs end first, so the settings keep the
    // fission run's end line, then the settings are saved. When the save fails, `ask` asks the
    // user whether to close anyway (false: the window stays); without it the failure is said
    // on standard error and the end goes on.
    bool end_runs_and_save(bool ask);
    // The rest of the end: the notices on their way reach the robots, the jobs stop, the event
    // loop ends.
    void finish_and_quit();
    void on_stop_signal();

    ControlSet m_controls;
    ControlsHost m_host { m_controls };
    DownloadSettingsCell m_download_settings;
    FissionSettingsCell m_fission_settings;
    JobRun m_download; // the download button's run
    JobRun m_fission; // the start button's run
    std::unique_ptr<ProductionWindow> m_production; // made when first opened
    std::unique_ptr<QSocketNotifier> m_stop_signals;
    bool m_ending = false; // the window's end has begun (a close or a stop signal)
    JobOwner m_jobs; // after the controls: its end stops the jobs before the controls go
};

} // namespace xq
