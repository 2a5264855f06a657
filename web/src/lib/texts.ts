// UI texts that more than one place shows, kept together so they stay the same everywhere.
export const texts = {
  daemonDown: '无法连接 vantor 守护进程，显示的是最后已知状态；恢复后自动更新',
  live: '▊ 实时更新中…',
  redactedByServer: '敏感值已由服务端隐藏',
  revealSensitive: '显示敏感值',
  restartTitle: '重启（会先停止上一次运行）',
  missingRequiredConfirm: (names: string[]) => `缺少必需的环境变量：${names.join(', ')}\n仍要启动吗？`,
  startAll: '全部启动',
  stopAll: '全部停止',
  problemsTitle: '加载失败的文件',
  readinessUnknown: '未知',
  readinessUnknownTip: '无法检查任务上下文（任务文件可能有错误）',
  workspace: '工作区',
  failureTitle: '失败原因',
  download: '下载',
  searchLog: '搜索日志',
  runs: '运行记录',
};
